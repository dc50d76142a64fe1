"""pelta-tango as hostile or careless clients try it: resets, swapped file
names, stray replies, saves that fail, many Commands at once, a flooded
queue, and the state rules. A real server on a virtual chain each time, and
the chain's trace as the truth."""

import os
import stat
import threading
import time

import pytest
import tango
from pelta_vchain import frame

from conftest import Events, wait_for

ON, MOVING, ALARM, FAULT, RUNNING, UNKNOWN = (tango.DevState.ON, tango.DevState.MOVING, tango.DevState.ALARM,
                                              tango.DevState.FAULT, tango.DevState.RUNNING, tango.DevState.UNKNOWN)
SILENT_STATUS = "Stage {} did not answer within 10 s: check its cable and power, then Refresh."
CUT_STATUS = ("Stage {} may have acted on a frame whose exchange was cut short (Abort): it is being asked "
              "where it is.")


def idle(proxy):
    return proxy.state() not in (MOVING, RUNNING)


def position(stage):
    return stage.read_attribute("Position")


def write_file(folder, name, text):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as file:
        file.write(text)
    return path


def read_file(path):
    with open(path) as file:
        return file.read()


# ---------------------------------------------------------------- resets

# Each stage made anew is asked where it is, as at start.
@pytest.mark.parametrize("reset, asked", [("Init", [3]), ("DevRestart", [3]), ("RestartServer", [1, 2, 3])])
def test_a_reset_device_and_every_other_one_still_reach_the_line(serve, reset, asked):
    served = serve()
    admin = served.device_by_name("dserver/pelta-tango/pelta")
    if reset == "Init":
        served.device("stage/3").command_inout("Init")
    elif reset == "DevRestart":
        admin.command_inout("DevRestart", "pelta/stage/3")
    else:
        admin.command_inout("RestartServer")
    # RestartServer makes the devices anew, a moment after it returned.
    assert wait_for(lambda: _answers(lambda: served.device("stage/3")) and _answers(lambda: served.device("stage/1")))
    assert wait_for(lambda: sorted(served.sent) == [frame(n, 60, 0) for n in asked])
    served.settled_after += len(asked)
    stage, other = served.device("stage/3"), served.device("stage/1")
    stage.write_attribute("Position", 77)
    other.write_attribute("Position", 11)
    assert wait_for(lambda: position(stage).value == 77 and position(other).value == 11)
    assert stage.state() == ON and other.state() == ON
    moves = [data for data in served.sent if data[1] == 20]
    assert moves == [frame(3, 20, 77), frame(1, 20, 11)]


def _answers(proxy):
    try:
        proxy().state()
        return True
    except tango.DevFailed:
        return False


# ---------------------------------------------------------------- files

def test_folders_and_files_swapped_for_links_never_lead_outside(serve, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "saved.txt").write_text("111\n222\n333\n")
    served = serve()
    real = os.path.join(served.folder, "sub")
    write_file(real, "saved.txt", "1\n2\n3\n")
    chain = served.device("chain/1")
    stop = threading.Event()

    def swap():
        # Bounded: the folder turns into a link to the outside and back.
        for _ in range(20000):
            if stop.is_set():
                return
            os.rename(real, real + ".real")
            os.symlink(outside, real)
            os.unlink(real)
            os.rename(real + ".real", real)

    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        for _ in range(60):
            for command in ("SavePositions", "RecallPositions"):
                try:
                    chain.command_inout(command, "sub/saved.txt")
                except tango.DevFailed:
                    pass  # refused when it arrived: the early check
        assert wait_for(lambda: idle(chain), seconds=60)
    finally:
        stop.set()
        swapper.join()
    assert sorted(os.listdir(outside)) == ["saved.txt"]
    assert (outside / "saved.txt").read_text() == "111\n222\n333\n"
    assert not any(data[1] == 20 and data[2:] in (frame(0, 0, 111)[2:], frame(0, 0, 222)[2:], frame(0, 0, 333)[2:])
                   for data in served.sent)


@pytest.mark.parametrize("command", ["SavePositions", "RecallPositions", "IndexPositions"])
@pytest.mark.parametrize("swapped_in, refusal", [
    ("symlink", "it is, or lies behind, a symbolic link"),
    ("hard link", "it has other hard links, which may lie outside the folder"),
    ("fifo", "it is not a regular file"),
])
def test_a_file_swapped_after_its_check_is_refused_when_used(serve, tmp_path, command, swapped_in, refusal):
    outside = tmp_path / "outside.txt"
    outside.write_text("111\n222\n333\n")
    served = serve("--late", "1=0.5")
    path = write_file(served.folder, "p.txt", "10\n20\n30\n")
    stage, chain = served.device("stage/1"), served.device("chain/1")
    stage.command_inout("Refresh")  # on the line for 0.5 s
    chain.command_inout(command, "p.txt")  # checked now, used after the Refresh
    os.unlink(path)
    {"symlink": lambda: os.symlink(outside, path), "hard link": lambda: os.link(outside, path),
     "fifo": lambda: os.mkfifo(path)}[swapped_in]()
    assert wait_for(lambda: chain.state() == FAULT)
    assert chain.status() == f"Refused 'p.txt': {refusal}"
    assert outside.read_text() == "111\n222\n333\n"
    stage.write_attribute("Position", 5)  # the line is not held up
    assert wait_for(lambda: position(stage).value == 5, seconds=5)
    assert served.sent == [frame(1, 60, 0), frame(1, 20, 5), frame(1, 60, 0)]


# --------------------------------------------------------------- replies

# The first scripted reply answers the server's own question at start.
@pytest.mark.parametrize("chain_options, state, shown", [
    # A frame of device 7, then the reply: only the reply counts.
    (["--script", "1=013c01000000,073c39300000013c64000000"], ON, 100),
    # Garbage before the reply does not hide it.
    (["--script", "1=013c01000000,ffffff013c64000000"], ON, 100),
    # An Error reply to Return Current Position is no position.
    (["--errors", "1"], FAULT, None),
])
def test_only_the_reply_asked_for_becomes_a_position(serve, chain_options, state, shown):
    served = serve(*chain_options)
    stage = served.device("stage/1")
    stage.command_inout("Refresh")
    assert wait_for(lambda: len(served.sent) == 1 and stage.state() == state and position(stage).value == shown)
    if state == FAULT:
        assert position(stage).quality == tango.AttrQuality.ATTR_INVALID
        assert stage.status() == ("Stage 1 answered with an Error reply instead of its position: "
                                  "check the stage, then Refresh.")
        stage.command_inout("Home")
        assert wait_for(lambda: stage.state() == ALARM)
        assert stage.status() == "Stage 1 refused to home."
        assert served.sent == [frame(1, 60, 0), frame(1, 1, 0)]


@pytest.mark.parametrize("chain_options", [
    ["--late", "1=10.0"],          # the answer comes just after the wait
    ["--late", "1=10.01"],
    ["--split", "1=3:10500"],      # three bytes, the rest after the wait
])
def test_a_late_or_partial_reply_is_no_reply_and_no_other_stages(serve, chain_options):
    served = serve(*chain_options, "--position", "1=1111", "--position", "2=22")
    first, second = served.device("stage/1"), served.device("stage/2")
    first.command_inout("Refresh")
    second.command_inout("Refresh")
    assert wait_for(lambda: first.state() == FAULT and len(served.sent) == 2, seconds=25)
    assert first.status() == SILENT_STATUS.format(1)
    assert position(first).quality == tango.AttrQuality.ATTR_INVALID
    assert second.state() == ON and position(second).value == 22
    first.command_inout("Refresh")  # the late answer was dropped: this one is its own
    assert wait_for(lambda: len(served.sent) == 3 and first.state() == FAULT, seconds=25)
    assert served.sent == [frame(1, 60, 0), frame(2, 60, 0), frame(1, 60, 0)]


# ---------------------------------------------------------------- saves

def test_a_save_with_a_silent_stage_or_after_a_short_renumber_keeps_the_file(serve):
    served = serve("--silent", "2")
    saved = write_file(served.folder, "saved.txt", "1000\n2000\n3000\n")
    chain = served.device("chain/1")
    chain.command_inout("Renumber")
    assert wait_for(lambda: idle(chain), seconds=20)
    assert chain.state() == ALARM
    assert chain.read_attribute("StageCount").value == 1
    assert chain.status() == ("Renumber counted 1 of the 3 stages served: check the cables and power of the "
                              "stages after the last one counted, then Renumber again.")
    before = len(served.sent)
    chain.command_inout("SavePositions", "saved.txt")
    assert wait_for(lambda: idle(chain), seconds=20)
    assert chain.state() == FAULT
    assert chain.status() == "Positions not saved: stage 2 did not answer; 'saved.txt' keeps what it held."
    assert read_file(saved) == "1000\n2000\n3000\n"
    assert served.device("stage/2").state() == FAULT
    # Every stage served was asked, though the Renumber counted one (the
    # server's own questions after the Renumber may come between).
    asked = iter(served.sent[before:])
    assert all(frame(n, 60, 0) in asked for n in (1, 2, 3))


def test_a_save_on_a_full_disk_keeps_the_old_file_whole(serve, small_disk):
    folder = small_disk.path
    saved = write_file(str(folder), "saved.txt", "1000\n2000\n3000\n")
    small_disk.fill()
    served = serve("--position", "1=5", files=str(folder))
    chain = served.device("chain/1")
    chain.command_inout("SavePositions", "saved.txt")
    assert wait_for(lambda: chain.state() == FAULT)
    assert chain.status() == ("Could not write positions to 'saved.txt': No space left on device; "
                              "the file keeps what it held.")
    assert read_file(saved) == "1000\n2000\n3000\n"
    assert sorted(os.listdir(folder)) == ["filler", "saved.txt"]
    small_disk.free()
    chain.command_inout("SavePositions", "saved.txt")
    assert wait_for(lambda: chain.state() == ON and read_file(saved) == "5\n0\n0\n")
    assert stat.S_IMODE(os.stat(saved).st_mode) == 0o660


# ------------------------------------------------------------- Commands

def test_every_commands_reply_is_kept_for_its_caller(serve):
    served = serve("--position", "1=10", "--position", "2=20", "--position", "3=30")
    chain = served.device("chain/1")
    replies = Events(chain, "LastReply")
    seen, problems = {}, []

    def client(number):
        proxy = served.device("chain/1")
        for step in range(10):
            stage = (number + step) % 3 + 1
            operation = proxy.command_inout("Command", [stage, 60, 0])
            seen[operation] = stage
            for _ in range(2000):
                try:
                    reply = list(proxy.command_inout("Reply", operation))
                    break
                except tango.DevFailed as failure:
                    if "still waits" not in failure.args[0].desc:
                        problems.append(failure.args[0].desc)
                        return
                    time.sleep(0.005)
            if reply != [operation, stage, 60, 10 * stage]:
                problems.append((operation, reply))

    clients = [threading.Thread(target=client, args=(n,)) for n in range(10)]
    for thread in clients:
        thread.start()
    for thread in clients:
        thread.join()
    assert problems == []
    assert len(seen) == 100
    with pytest.raises(tango.DevFailed, match="never issued"):
        chain.command_inout("Reply", max(seen) + 1000)
    assert wait_for(lambda: len(replies.seen()) >= 2)
    replies.close()


def test_a_commands_data_may_be_an_unsigned_word(serve):
    served = serve()
    chain = served.device("chain/1")
    operation = chain.command_inout("Command", [1, 99, 4294967295])
    assert wait_for(lambda: _reply(chain, operation) is not None)
    assert served.sent == [bytes([1, 99, 0xFF, 0xFF, 0xFF, 0xFF])]
    assert _reply(chain, operation) == [operation, 1, 99, -1]  # the echo, as a signed word
    for words in ([1, 99, 4294967296], [1, 99, -2147483649]):
        with pytest.raises(tango.DevFailed, match="a 32-bit word"):
            chain.command_inout("Command", words)


def _reply(chain, operation):
    try:
        return list(chain.command_inout("Reply", operation))
    except tango.DevFailed:
        return None


# ------------------------------------------------------ queue, Stop, Abort

def test_a_flooded_queue_refuses_then_stop_and_abort_clear_it(serve):
    served = serve("--silent", "1")
    first, second, chain = served.device("stage/1"), served.device("stage/2"), served.device("chain/1")
    first.write_attribute("Position", 5)  # on the line for 10 s
    assert wait_for(lambda: served.sent == [frame(1, 20, 5)])
    first.command_inout("Refresh")
    for target in range(999):
        second.write_attribute("Position", target)
    with pytest.raises(tango.DevFailed, match="The queue is full: 1000 operations wait"):
        second.write_attribute("Position", 1000)
    with pytest.raises(tango.DevFailed, match="The queue is full"):
        chain.command_inout("Restart")
    second.command_inout("Stop")  # its own waiting moves go; stage 1's Refresh stays
    assert wait_for(lambda: second.state() == ON)
    assert position(second).value == 0  # as it was: none of its moves went out
    assert first.state() == MOVING
    started = time.monotonic()
    first.command_inout("Abort")
    assert wait_for(lambda: first.state() != MOVING, seconds=2)
    assert time.monotonic() - started < 0.25  # a 10 s wait, ended at once
    # The stage took the move's frame: its position is unknown until it answers.
    assert first.state() == UNKNOWN and first.status() == CUT_STATUS.format(1) + (
        " Abort dropped 1 waiting operation; the wait for the move on the line was cut, but a frame already sent "
        "stays sent: the stage still finishes what it got (the stages have no command that stops a move).")
    assert position(first).quality == tango.AttrQuality.ATTR_INVALID
    second.command_inout("Refresh")
    assert wait_for(lambda: frame(2, 60, 0) in served.sent and position(second).value == 0)
    # Abort dropped stage 1's Refresh too; by itself the server asks stage 1,
    # a question that gives way to stage 2's Refresh.
    assert served.sent[0] == frame(1, 20, 5) and frame(2, 60, 0) in served.sent[1:3]
    assert [data for data in served.sent[1:] if data != frame(2, 60, 0)] in ([], [frame(1, 60, 0)],
                                                                             [frame(1, 60, 0)] * 2)


# Stop and Abort tell what they did: what they dropped, and that a move on
# the line runs to its end; the next operation takes the place of that.
def test_stop_and_abort_tell_what_they_did(serve):
    served = serve("--late", "1=1")
    stage, chain = served.device("stage/1"), served.device("chain/1")
    stage.write_attribute("Position", 50)  # on the line for a second
    assert wait_for(lambda: frame(1, 20, 50) in served.sent)
    stage.write_attribute("Position", 60)
    stage.write_attribute("Position", 70)
    stage.command_inout("Stop")
    told = ("Stop dropped 2 waiting operations; the move on the line goes on to its end (the stages have no command "
            "that stops a move).")
    assert (stage.state(), stage.status()) == (MOVING, "The device is in MOVING state. " + told)
    assert wait_for(lambda: stage.state() == ON and position(stage).value == 50, seconds=5)
    assert stage.status() == "The device is in ON state. " + told
    chain.command_inout("Stop")
    assert chain.status() == "The device is in ON state. Stop: nothing waited."
    stage.write_attribute("Position", 55)
    assert wait_for(lambda: stage.state() == ON and position(stage).value == 55, seconds=5)
    assert stage.status() == "The device is in ON state."
    assert served.sent == [frame(1, 20, 50), frame(1, 60, 0), frame(1, 20, 55), frame(1, 60, 0)]


def test_the_chains_abort_ends_any_wait_and_its_stop_drops_everything(serve):
    served = serve("--silent", "1")
    first, second, chain = served.device("stage/1"), served.device("stage/2"), served.device("chain/1")
    first.command_inout("Home")
    assert wait_for(lambda: served.sent == [frame(1, 1, 0)])
    second.write_attribute("Position", 8)
    chain.command_inout("SavePositions", "later.txt")
    chain.command_inout("Stop")
    assert wait_for(lambda: second.state() == ON and chain.state() == ON)
    assert first.state() == MOVING  # Stop leaves the operation on the line
    chain.command_inout("Abort")
    assert wait_for(lambda: first.state() == UNKNOWN, seconds=1)  # it took Home's frame
    second.command_inout("Refresh")
    assert wait_for(lambda: frame(2, 60, 0) in served.sent)
    # Nothing of what was dropped: Home's frame, the server's own question to
    # stage 1 (which gives way), and stage 2's Refresh.
    assert served.sent[0] == frame(1, 1, 0) and frame(2, 60, 0) in served.sent[1:3]
    assert [data for data in served.sent[1:] if data != frame(2, 60, 0)] in ([], [frame(1, 60, 0)],
                                                                             [frame(1, 60, 0)] * 2)
    assert not os.path.exists(os.path.join(served.folder, "later.txt"))


# ------------------------------------------------------------ state rules

def test_a_recall_that_a_stage_refuses_leaves_that_stage_in_alarm(serve):
    served = serve("--range", "2=0:100")
    write_file(served.folder, "p.txt", "10\n500\n30\n")
    chain = served.device("chain/1")
    chain.command_inout("RecallPositions", "p.txt")
    assert wait_for(lambda: idle(chain))
    assert served.device("stage/2").state() == ALARM
    assert served.device("stage/2").status() == "Requested move of stage 2 is out of range."
    assert chain.state() == ALARM
    assert chain.status() == ("Kestrin stages have been moved to the positions specified by p.txt. "
                              "Not done for stage 2: see their Status.")
    assert [position(served.device(f"stage/{n}")).value for n in (1, 3)] == [10, 30]


def test_a_command_that_moves_a_stage_updates_its_position(serve):
    served = serve("--position", "1=100")
    stage, chain = served.device("stage/1"), served.device("chain/1")
    stage.command_inout("Refresh")
    assert wait_for(lambda: position(stage).value == 100)
    chain.command_inout("Command", [1, 20, 777])
    assert wait_for(lambda: position(stage).value == 777)
    assert served.sent == [frame(1, 60, 0), frame(1, 20, 777), frame(1, 60, 0)]


def test_an_unanswered_command_faults_the_chain(serve):
    served = serve()
    chain = served.device("chain/1")
    operation = chain.command_inout("Command", [9, 60, 0])
    assert wait_for(lambda: idle(chain), seconds=15)
    assert chain.state() == FAULT
    assert chain.status() == f"Command {operation}: " + SILENT_STATUS.format(9)
    assert _reply(chain, operation) == [operation]


def test_a_stage_that_falls_silent_loses_its_position(serve):
    served = serve("--script", "1=013c39300000,-")
    stage = served.device("stage/1")
    assert position(stage).value == 12345  # its answer at start
    stage.command_inout("Refresh")
    assert wait_for(lambda: stage.state() == FAULT, seconds=15)
    assert position(stage).quality == tango.AttrQuality.ATTR_INVALID


def test_home_without_a_reply_asks_for_no_position(serve):
    served = serve("--silent", "1")
    first, second = served.device("stage/1"), served.device("stage/2")
    first.command_inout("Home")
    second.command_inout("Refresh")  # right after Home's one wait
    assert wait_for(lambda: len(served.sent) == 2 and first.state() == FAULT, seconds=15)
    (home_at, home), (refresh_at, refresh) = served.sent_at
    assert (home, refresh) == (frame(1, 1, 0), frame(2, 60, 0))
    assert refresh_at - home_at < 10.5


def test_position_is_changing_while_its_operation_waits(serve):
    served = serve("--late", "1=0.5", "--position", "1=40")
    stage = served.device("stage/1")
    stage.command_inout("Refresh")
    assert wait_for(lambda: position(stage).quality == tango.AttrQuality.ATTR_VALID)
    stage.write_attribute("Position", 50)
    assert position(stage).quality == tango.AttrQuality.ATTR_CHANGING
    assert wait_for(lambda: idle(stage))
    assert position(stage).quality == tango.AttrQuality.ATTR_VALID and position(stage).value == 50


def test_status_shows_a_file_name_that_any_client_can_read(serve):
    served = serve()
    chain = served.device("chain/1")
    chain.command_inout("SavePositions", "été.txt")  # sent as Latin-1
    assert wait_for(lambda: idle(chain))
    assert chain.status() == "Kestrin positions have been saved to \\xe9t\\xe9.txt."
    assert os.path.exists(os.path.join(served.folder.encode(), "été.txt".encode("latin-1")))


def test_without_a_port_every_device_says_so_and_nothing_goes_out(serve):
    served = serve("--hide-device")
    stage, chain = served.device("stage/1"), served.device("chain/1")
    reason = ("The serial port /dev/ttyS0 could not be opened: open error 2 No such file or directory: check the "
              "serial device and its permissions, then Restart the chain.")
    assert chain.state() == FAULT
    assert chain.status() == reason
    stage.write_attribute("Position", 5)
    assert wait_for(lambda: idle(stage))
    assert stage.state() == FAULT
    assert stage.status() == "Stage 1 has no port. " + reason
    assert served.sent == []
