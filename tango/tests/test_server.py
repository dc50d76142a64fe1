"""pelta-tango through a real PyTango client: a real server process on a
virtual chain, and the exact frames that reached the chain."""

import os
import signal
import threading
import time

import pytest
import tango
from pelta_vchain import frame

from conftest import Events, wait_for

MOVING, ON, ALARM, FAULT, RUNNING = (tango.DevState.MOVING, tango.DevState.ON, tango.DevState.ALARM,
                                     tango.DevState.FAULT, tango.DevState.RUNNING)


def test_a_position_write_moves_the_stage_and_pushes_each_change_once(serve):
    served = serve("--position", "1=40")
    stage = served.device("stage/1")
    states, positions = Events(stage, "State"), Events(stage, "Position")
    assert wait_for(lambda: states.seen() == [ON] and positions.seen() == [40])  # as subscribed
    stage.write_attribute("Position", 500)
    assert wait_for(lambda: stage.state() == ON and stage.read_attribute("Position").value == 500)
    # Busy, then idle again, each pushed once.
    assert wait_for(lambda: states.pushed() == [ON, MOVING, ON] and positions.pushed()[-1:] == [500])
    # CHANGING while busy; its new position may come while it still is, or with the end.
    assert positions.pushed() in ([40, 40, 500], [40, 40, 500, 500])
    assert positions.qualities()[-1] == (500, tango.AttrQuality.ATTR_VALID)
    assert served.sent == [frame(1, 20, 500), frame(1, 60, 0)]
    states.close(), positions.close()


@pytest.mark.parametrize("command, argument, sent", [
    ("MoveRelative", -40, [frame(2, 21, -40), frame(2, 60, 0)]),
    ("DefinePosition", 77, [frame(2, 45, 77), frame(2, 60, 0)]),
    ("Refresh", None, [frame(2, 60, 0)]),
    ("Home", None, [frame(2, 1, 0), frame(2, 60, 0)]),
])
def test_each_stage_command_sends_its_frame_and_asks_where_the_stage_is(serve, command, argument, sent):
    served = serve("--position", "2=100")
    stage = served.device("stage/2")
    stage.command_inout(command, argument) if argument is not None else stage.command_inout(command)
    assert wait_for(lambda: stage.state() == ON and served.sent == sent)
    expected = {"MoveRelative": 60, "DefinePosition": 77, "Home": 0}.get(command, 100)
    assert stage.read_attribute("Position").value == expected


def test_a_refused_move_gives_alarm_until_the_next_success(serve):
    served = serve("--range", "2=0:100")
    stage = served.device("stage/2")
    stage.write_attribute("Position", 500)
    assert wait_for(lambda: stage.state() == ALARM)
    assert stage.status() == "Requested move of stage 2 is out of range."
    stage.write_attribute("Position", 50)
    assert wait_for(lambda: stage.state() == ON)
    assert stage.read_attribute("Position").value == 50


def test_a_silent_stage_faults_while_every_read_answers_at_once(serve):
    served = serve("--silent", 2)
    silent, other, chain = served.device("stage/2"), served.device("stage/1"), served.device("chain/1")
    silent.write_attribute("Position", 5)
    other.write_attribute("Position", 9)  # queued behind the silent stage's 10 s wait
    slowest = 0.0
    start = time.monotonic()
    while silent.state() != FAULT and time.monotonic() - start < 15:
        for proxy in (silent, other, chain):
            began = time.perf_counter()
            proxy.state()
            proxy.read_attribute("Position") if proxy is not chain else proxy.read_attribute("StageCount")
            slowest = max(slowest, time.perf_counter() - began)
        time.sleep(0.05)
    assert silent.state() == FAULT
    assert silent.status() == "Stage 2 did not answer within 10 s: check its cable and power, then Refresh."
    assert 9.9 < time.monotonic() - start < 11
    assert slowest < 0.5  # a state read and an attribute read, never the line's 10 s
    assert wait_for(lambda: other.state() == ON and other.read_attribute("Position").value == 9)
    moves = [(at, data) for at, data in served.sent_at if data[1] == 20]
    assert [data for _, data in moves] == [frame(2, 20, 5), frame(1, 20, 9)]
    assert moves[1][0] - moves[0][0] < 10.2  # right after the wait


def test_two_clients_at_once_never_overlap_on_the_line(serve):
    served = serve()
    def client(stage, target):
        proxy = served.device(f"stage/{stage}")
        for step in range(5):
            proxy.write_attribute("Position", target + step)
    threads = [threading.Thread(target=client, args=(n, 100 * n)) for n in (1, 2, 3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    stages = [served.device(f"stage/{n}") for n in (1, 2, 3)]
    assert wait_for(lambda: all(stage.state() == ON for stage in stages))
    assert [stage.read_attribute("Position").value for stage in stages] == [104, 204, 304]
    sent = served.sent
    assert len(sent) == 30
    # Each move is followed by its own position request, never by another stage's frame.
    for move, ask in zip(sent[::2], sent[1::2]):
        assert move[1] == 20 and ask == frame(move[0], 60, 0)


def test_save_recall_and_index_through_the_chain_device(serve):
    served = serve("--position", "1=5000", "--position", "2=-1000")
    chain = served.device("chain/1")
    chain.command_inout("SavePositions", "saved.txt")
    assert wait_for(lambda: chain.state() == ON and os.path.exists(os.path.join(served.folder, "saved.txt")))
    with open(os.path.join(served.folder, "saved.txt")) as saved:
        assert saved.read() == "5000\n-1000\n0\n"
    assert chain.status() == "Kestrin positions have been saved to saved.txt."
    with open(os.path.join(served.folder, "new.txt"), "w") as new:
        new.write("10\n20\n30\n")
    chain.command_inout("RecallPositions", "new.txt")
    assert wait_for(lambda: chain.state() == ON and served.device("stage/3").read_attribute("Position").value == 30)
    chain.command_inout("IndexPositions", "saved.txt")
    assert wait_for(lambda: len(served.sent) == 15 and chain.state() == ON)
    assert [served.device(f"stage/{n}").read_attribute("Position").value for n in (1, 2, 3)] == [5000, -1000, 0]
    assert served.sent == (
        [frame(n, 60, 0) for n in (1, 2, 3)]
        + [frame(1, 20, 10), frame(2, 20, 20), frame(3, 20, 30)] + [frame(n, 60, 0) for n in (1, 2, 3)]
        + [frame(1, 45, 5000), frame(2, 45, -1000), frame(3, 45, 0)] + [frame(n, 60, 0) for n in (1, 2, 3)]
    )


def test_a_file_that_cannot_be_read_is_refused_and_sends_nothing(serve):
    served = serve()
    chain = served.device("chain/1")
    os.makedirs(served.folder)
    with open(os.path.join(served.folder, "short.txt"), "w") as short:
        short.write("1\n")
    with pytest.raises(tango.DevFailed, match="Position file short.txt holds 1 positions, fewer than the 3 stages"):
        chain.command_inout("RecallPositions", "short.txt")
    with pytest.raises(tango.DevFailed, match="File name invalid"):
        chain.command_inout("RecallPositions", "missing.txt")
    assert chain.state() == ON
    assert served.sent == []


def test_renumber_counts_the_stages(serve):
    served = serve(stages=3)
    chain = served.device("chain/1")
    operation = chain.command_inout("Renumber")
    assert chain.state() == RUNNING  # the 2 s pause after the broadcast
    assert wait_for(lambda: chain.read_attribute("LastOperation").value == operation, seconds=20)
    assert chain.read_attribute("StageCount").value == 3
    assert chain.state() == ON
    assert served.sent[:4] == [frame(0, 2, 0)] + [frame(n, 60, 0) for n in (1, 2, 3)]


@pytest.mark.parametrize("words, reply", [
    ([3, 60, 0], [3, 60, 42]),
    ([9, 60, 0], []),  # no stage 9: no reply
])
def test_command_gives_its_reply(serve, words, reply):
    served = serve("--position", "3=42", stages=3)
    chain = served.device("chain/1")
    asked = chain.command_inout("Command", words)
    assert wait_for(lambda: _last_reply(chain) == [asked] + reply, seconds=15)
    assert served.sent == [frame(*words)]


@pytest.mark.parametrize("command, argument, reason", [
    ("Command", [256, 60, 0], "A stage is 0 to 255, not 256"),
    ("Command", [-1, 60, 0], "A stage is 0 to 255, not -1"),
    ("Command", [1, 256, 0], "A command number is 0 to 255, not 256"),
    ("Command", [1, 60], "Command takes [stage, command number, data]"),
    ("SavePositions", "/etc/passwd", "Refused an absolute file name"),
    ("SavePositions", "../outside.txt", "Refused a file name with '..'"),
    ("RecallPositions", "", "Refused an empty file name"),
    ("IndexPositions", "folder", "Refused 'folder' is not a regular file"),
    ("SavePositions", "link", "Refused 'link' is not a regular file"),
    ("SavePositions", "fifo", "Refused 'fifo' is not a regular file"),
    ("SavePositions", "missing/new.txt", "Refused 'missing/new.txt' lies in no folder"),
])
def test_bad_input_is_refused_before_anything_is_queued(serve, tmp_path, command, argument, reason):
    served = serve()
    os.makedirs(os.path.join(served.folder, "folder"))
    os.symlink("/etc/passwd", os.path.join(served.folder, "link"))
    os.mkfifo(os.path.join(served.folder, "fifo"))
    chain = served.device("chain/1")
    with pytest.raises(tango.DevFailed) as refused:
        chain.command_inout(command, argument)
    assert refused.value.args[0].desc.startswith(reason)
    assert chain.state() == ON
    served.device("stage/1").command_inout("Refresh")  # queued after anything the refusal let through
    assert wait_for(lambda: served.sent != [])
    assert served.sent == [frame(1, 60, 0)]
    assert not os.path.exists(tmp_path / "outside.txt")


@pytest.mark.parametrize("how", ["SIGTERM", "SIGINT", "Kill"])
def test_shutdown_in_a_wait_ends_within_a_second_and_sends_nothing_more(serve, how):
    served = serve("--silent", 1)
    served.device("stage/1").write_attribute("Position", 5)
    served.device("stage/2").write_attribute("Position", 6)  # queued behind the wait
    assert wait_for(lambda: served.sent == [frame(1, 20, 5)])
    if how == "Kill":
        start = time.monotonic()
        served.device_by_name("dserver/pelta-tango/pelta").command_inout("Kill")
        code = served.process.wait(timeout=10)
        took = time.monotonic() - start
    else:
        code, took = served.stop(getattr(signal, how))
    assert code == 0
    assert took < 1
    assert served.sent == [frame(1, 20, 5)]


def _last_reply(chain):
    value = chain.read_attribute("LastReply").value
    return [] if value is None else list(value)


def test_the_chains_trace_file_stays_the_chains_own(serve):
    served = serve()
    pid = served.server_pid()
    opened = {os.readlink(f"/proc/{pid}/fd/{number}") for number in os.listdir(f"/proc/{pid}/fd")}
    assert served.trace not in opened
