"""pelta-tango tells the truth and keeps its limits: after an Abort, on every
path that moves a stage or redefines its position, in clients' attribute
settings and event thresholds, for stages nobody has asked yet, in file names
and contents, while a silent stage is on the line, and in what its refusals
say. A real server on a virtual chain each time, and the chain's trace as
the truth."""

import json
import os
import sys
import time

import pelta_vchain
import pytest
import tango
from pelta_vchain import frame

from conftest import REFUSED_SETTINGS, SERVER, Events, changed_settings, sent_frames, shown_settings, wait_for

ON, MOVING, RUNNING, ALARM, FAULT, UNKNOWN = (tango.DevState.ON, tango.DevState.MOVING, tango.DevState.RUNNING,
                                              tango.DevState.ALARM, tango.DevState.FAULT, tango.DevState.UNKNOWN)
VALID, CHANGING, INVALID = tango.AttrQuality.ATTR_VALID, tango.AttrQuality.ATTR_CHANGING, tango.AttrQuality.ATTR_INVALID
CUT_STATUS = ("Stage {} may have acted on a frame whose exchange was cut short (Abort): it is being asked "
              "where it is.")
# What Abort says it did, after the stage's own Status.
ABORTED = ("Abort: nothing waited; the wait for {} on the line was cut, but a frame already sent stays sent: the stage "
           "still finishes what it got (the stages have no command that stops a move).")
NOT_ASKED_STATUS = "Stage {} has not answered yet: it is being asked where it is."
SILENT_STATUS = "Stage {} did not answer within 10 s: check its cable and power, then Refresh."
OUT_OF_LIMITS, BAD_FILE = "PELTA_OutOfLimits", "PELTA_BadPositionFile"
POSITION_UNKNOWN = "PELTA_PositionUnknown"
LIMITS = ["--limits", "1=0:1000"]


def position(stage):
    return stage.read_attribute("Position")


def write_file(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as file:
        file.write(data.encode() if isinstance(data, str) else data)


def refused(call, *arguments):
    """The first error of the DevFailed that the call raises: reason, description, origin."""
    with pytest.raises(tango.DevFailed) as failure:
        call(*arguments)
    first = failure.value.args[0]
    return first.reason, first.desc, first.origin


def asks_nothing_more(served, stage):
    """Whether nothing went out since the server settled: a Refresh, queued
    after anything a refusal might have let through, is the only frame."""
    stage.command_inout("Refresh")
    return wait_for(lambda: served.sent != []) and served.sent == [frame(1, 60, 0)]


def collapsed(values):
    """The values without repeats in a row."""
    return [value for index, value in enumerate(values) if index == 0 or value != values[index - 1]]


# --------------------------------------------------------- after an Abort

def _recall(stage, chain, folder):
    write_file(folder, "p.txt", "5000\n20\n30\n")
    chain.command_inout("RecallPositions", "p.txt")


# Each operation whose frame went out, the device whose Abort cuts it, the
# frame, where the stage (at 100, answering 0.5 s late) stands after it, and
# how Abort names it.
CUT_SHORT = {
    "Position": (lambda stage, chain, folder: stage.write_attribute("Position", 5000), "stage",
                 frame(1, 20, 5000), 5000, "the move"),
    "MoveRelative": (lambda stage, chain, folder: stage.command_inout("MoveRelative", 900), "stage",
                     frame(1, 21, 900), 1000, "the move"),
    "DefinePosition": (lambda stage, chain, folder: stage.command_inout("DefinePosition", -7000), "stage",
                       frame(1, 45, -7000), -7000, "the position setting"),
    "RecallPositions": (_recall, "chain", frame(1, 20, 5000), 5000, "the recall"),
    "Command": (lambda stage, chain, folder: chain.command_inout("Command", [1, 20, 5000]), "chain",
                frame(1, 20, 5000), 5000, "the Command"),
}


def _cut_short(served, name):
    """Starts the operation, Aborts it once its frame went out: the frame and the stage's position after."""
    start, aborter, sent, after, _ = CUT_SHORT[name]
    stage, chain = served.device("stage/1"), served.device("chain/1")
    start(stage, chain, served.folder)
    assert wait_for(lambda: served.sent == [sent])
    (stage if aborter == "stage" else chain).command_inout("Abort")
    return sent, after


@pytest.mark.parametrize("operation", list(CUT_SHORT))
def test_a_stage_that_took_an_aborted_frame_is_unknown_until_the_server_has_asked_it(serve, operation):
    served = serve("--late", "1=0.5", "--position", "1=100")
    stage = served.device("stage/1")
    sent, after = _cut_short(served, operation)
    # At once, well before the stage's late reply to the frame.
    assert wait_for(lambda: stage.state() == UNKNOWN, seconds=0.4)
    assert stage.status() == CUT_STATUS.format(1) + " " + ABORTED.format(CUT_SHORT[operation][4])
    assert position(stage).quality == INVALID
    # By itself, once the stage's owed reply has come, the server asks it.
    assert wait_for(lambda: stage.state() == ON, seconds=5)
    assert position(stage).value == after and position(stage).quality == VALID
    assert served.sent == [sent, frame(1, 60, 0)]
    line = [(piece.to_chain, piece.data) for piece in pelta_vchain.read_trace(served.trace)]
    assert line[-4:] == [(True, sent), (False, frame(1, sent[1], after)), (True, frame(1, 60, 0)),
                         (False, frame(1, 60, after))]


@pytest.mark.parametrize("operation", list(CUT_SHORT))
def test_no_event_shows_the_old_position_valid_after_an_abort(serve, operation):
    served = serve("--late", "1=0.5", "--position", "1=100")
    stage = served.device("stage/1")
    states, positions = Events(stage, "State"), Events(stage, "Position")
    assert wait_for(lambda: states.seen() and positions.seen())  # as subscribed
    _, after = _cut_short(served, operation)
    assert wait_for(lambda: positions.pushed_qualities()[-1:] == [(after, VALID)], seconds=5)
    assert states.pushed()[-2:] == [UNKNOWN, ON]
    assert positions.pushed_qualities()[-2:] == [(None, INVALID), (after, VALID)]
    states.close(), positions.close()


def test_an_aborted_commands_late_reply_is_never_the_next_commands(serve):
    served = serve("--late", "1=0.5")
    chain, other, stage = served.device("chain/1"), served.device("stage/2"), served.device("stage/1")
    first = chain.command_inout("Command", [1, 99, 1111])
    assert wait_for(lambda: served.sent == [frame(1, 99, 1111)])
    chain.command_inout("Abort")
    assert wait_for(lambda: _reply(chain, first) == [first])  # cut short: no reply
    other.command_inout("Refresh")  # another stage is not held up by the reply stage 1 owes
    second = chain.command_inout("Command", [1, 99, 2222])
    assert wait_for(lambda: _reply(chain, second) is not None, seconds=5)
    assert _reply(chain, second) == [second, 1, 99, 2222]
    assert wait_for(lambda: stage.state() == ON, seconds=5)  # asked by the server itself
    line = [(piece.to_chain, piece.data) for piece in pelta_vchain.read_trace(served.trace)]
    assert line[line.index((True, frame(1, 99, 1111))):] == [
        (True, frame(1, 99, 1111)),
        (True, frame(2, 60, 0)), (False, frame(2, 60, 0)),
        (False, frame(1, 99, 1111)),  # the first Command's echo, owed and dropped
        (True, frame(1, 99, 2222)), (False, frame(1, 99, 2222)),
        (True, frame(1, 60, 0)), (False, frame(1, 60, 0)),
    ]


def _reply(chain, operation):
    try:
        return list(chain.command_inout("Reply", operation))
    except tango.DevFailed:
        return None


# --------------------------------------------------------------- limits

# Stage 1 at 900 within 0..1000, stage 3 within 0..1000; the file's third line beyond.
@pytest.mark.parametrize("device, command, argument, reason, refusal", [
    ("stage/1", "Position", 5000, OUT_OF_LIMITS, "Stage 1 may not go to 5000: its maximum is step 1000 (--limits)."),
    ("stage/1", "MoveRelative", 4100, OUT_OF_LIMITS,
     "Stage 1 may not move by 4100 to 5000: its maximum is step 1000 (--limits)."),
    ("stage/1", "DefinePosition", -7000, OUT_OF_LIMITS,
     "Stage 1 may not be called -7000: its minimum is step 0 (--limits)."),
    ("chain/1", "RecallPositions", "p.txt", BAD_FILE,
     "Position file p.txt line 3 refused. Stage 3 may not go to step 5000: its maximum is step 1000 (--limits). "
     "Nothing was sent."),
    ("chain/1", "IndexPositions", "p.txt", BAD_FILE,
     "Position file p.txt line 3 refused. Stage 3 may not be called step 5000: its maximum is step 1000 (--limits). "
     "Nothing was sent."),
    ("chain/1", "Command", [1, 20, 5000], OUT_OF_LIMITS,
     "Command [1, 20, 5000] refused. Stage 1 may not go to step 5000: its maximum is step 1000 (--limits)."),
    ("chain/1", "Command", [1, 21, 4100], OUT_OF_LIMITS,
     "Command [1, 21, 4100] refused. Stage 1 may not move by 4100 steps to step 5000: its maximum is step 1000 "
     "(--limits)."),
    ("chain/1", "Command", [1, 45, -7000], OUT_OF_LIMITS,
     "Command [1, 45, -7000] refused. Stage 1 may not be called step -7000: its minimum is step 0 (--limits)."),
    ("chain/1", "Command", [0, 20, 5000], OUT_OF_LIMITS,
     "Command [0, 20, 5000] refused. Stage 1 may not go to step 5000: its maximum is step 1000 (--limits)."),
    ("chain/1", "Command", [3, 21, -1], OUT_OF_LIMITS,
     "Command [3, 21, -1] refused. Stage 3 may not move by -1 steps to step -1: its minimum is step 0 (--limits)."),
])
def test_every_path_beyond_a_stages_limits_is_refused_with_nothing_sent(
        serve, device, command, argument, reason, refusal):
    served = serve("--position", "1=900", server_options=LIMITS + ["--limits", "3=0:1000"])
    write_file(served.folder, "p.txt", "10\n20\n5000\n")
    proxy = served.device(device)
    if command == "Position":
        got = refused(proxy.write_attribute, "Position", argument)
    else:
        got = refused(proxy.command_inout, command, argument)
    assert got[:2] == (reason, refusal)
    if reason.startswith("PELTA_"):
        assert got[2] == ("PeltaStage::" if device.startswith("stage") else "PeltaChain::") + command
    stage = served.device("stage/1")
    assert stage.state() == ON and position(stage).value == 900
    assert asks_nothing_more(served, stage)


def test_a_relative_move_is_held_to_the_limits_from_where_the_stage_stands_when_it_runs(serve):
    served = serve("--late", "1=0.2", server_options=LIMITS)
    stage = served.device("stage/1")
    stage.command_inout("MoveRelative", 900)
    assert wait_for(lambda: stage.state() == ON and position(stage).value == 900)
    assert refused(stage.command_inout, "MoveRelative", 4100)[1] == (
        "Stage 1 may not move by 4100 to 5000: its maximum is step 1000 (--limits).")
    # Both within the limits from 900 when they come; the second not once the first has run.
    stage.command_inout("MoveRelative", 50)
    stage.command_inout("MoveRelative", 90)
    assert wait_for(lambda: stage.state() == ALARM, seconds=5)
    assert stage.status() == "Stage 1 may not move by 90 to 1040: its maximum is step 1000 (--limits)."
    assert position(stage).value == 950 and position(stage).quality == VALID
    assert served.sent == [frame(1, 21, 900), frame(1, 60, 0), frame(1, 21, 50), frame(1, 60, 0)]


def test_a_relative_move_is_refused_while_the_position_is_unknown(serve):
    served = serve("--late", "1=1", settled=False, server_options=LIMITS)
    stage, chain = served.device("stage/1"), served.device("chain/1")
    assert stage.state() == UNKNOWN  # its answer at start is a second away
    unknown = "Stage 1's position is not known, and a relative move needs it: Refresh the stage first."
    # The reason names the cause: no limit refuses it, the unknown position does.
    assert refused(stage.command_inout, "MoveRelative", 10) == (POSITION_UNKNOWN, unknown, "PeltaStage::MoveRelative")
    for words in ([1, 21, 10], [0, 21, 10]):
        assert refused(chain.command_inout, "Command", words) == (
            POSITION_UNKNOWN, f"Command [{words[0]}, 21, 10] refused. " + unknown, "PeltaChain::Command")
    assert wait_for(lambda: stage.state() == ON and len(served.all_sent) == 3, seconds=5)
    assert served.all_sent == [frame(n, 60, 0) for n in (1, 2, 3)]  # the server's own questions only


def test_a_client_may_narrow_the_limits_but_never_widen_them(serve):
    served = serve(server_options=LIMITS)
    stage, other, chain = served.device("stage/1"), served.device("stage/2"), served.device("chain/1")

    def in_force():
        settings = stage.get_attribute_config("Position")
        return settings.min_value, settings.max_value

    assert in_force() == ("0", "1000")
    stage.set_attribute_config(changed_settings(stage, "Position", {"max_value": "500"}))
    assert in_force() == ("0", "500")
    narrowed = "its maximum is 500 (Position's max_value)."
    assert refused(stage.write_attribute, "Position", 600) == (
        OUT_OF_LIMITS, "Stage 1 may not go to 600: " + narrowed, "PeltaStage::Position")
    assert refused(stage.command_inout, "MoveRelative", 600)[1] == "Stage 1 may not move by 600 to 600: " + narrowed
    assert refused(chain.command_inout, "Command", [1, 20, 600])[1] == (
        "Command [1, 20, 600] refused. Stage 1 may not go to step 600: " + narrowed)
    # Wider than --limits: what reads back, and holds, is --limits.
    stage.set_attribute_config(changed_settings(stage, "Position", {"min_value": "-100", "max_value": "5000"}))
    assert in_force() == ("0", "1000")
    assert refused(stage.command_inout, "DefinePosition", -1)[1] == (
        "Stage 1 may not be called -1: its minimum is step 0 (--limits).")
    assert refused(chain.command_inout, "Command", [1, 20, 1001])[1] == (
        "Command [1, 20, 1001] refused. Stage 1 may not go to step 1001: its maximum is step 1000 (--limits).")
    # A stage without --limits holds a client's range too, for a Command to device 0 as well.
    other.set_attribute_config(changed_settings(other, "Position", {"max_value": "10"}))
    assert refused(chain.command_inout, "Command", [0, 20, 50])[1] == (
        "Command [0, 20, 50] refused. Stage 2 may not go to step 50: its maximum is 10 (Position's max_value).")
    stage.write_attribute("Position", 1000)
    assert wait_for(lambda: stage.state() == ON and position(stage).value == 1000)
    assert served.sent == [frame(1, 20, 1000), frame(1, 60, 0)]


# A command line that does not fit refuses the start, saying why: no server
# runs without a limit that a typo left out.
@pytest.mark.parametrize("options, said", [
    (["--stages", "3", "--limits", "5=0:10"], "--limits names stage 5, but the chain serves stages 1 to 3"),
    (["--stages", "3", "--limts", "1=0:10"], "unknown option --limts"),
    (["-stages", "3"], "unknown option -stages"),
    (["--stages", " 3"], "--stages must be a whole number from 0 to 255"),
    (["--stages", "+3"], "--stages must be a whole number from 0 to 255"),
    (["--stages", "3", "--refresh", "1 "], "--refresh must be a whole number from 0 to 86400"),
])
def test_a_command_line_that_does_not_fit_refuses_the_start(tmp_path, omni_folder, options, said):
    trace = tmp_path / "trace.tsv"
    done = pelta_vchain.run([SERVER, "--port", "0", *options], "--stages", "3",
                            trace=trace, capture_output=True, text=True, timeout=30, cwd=tmp_path,
                            env=dict(os.environ, ORBunixTransportDirectory=omni_folder))
    assert done.returncode == 2
    assert done.stderr.splitlines()[0] == f"pelta-tango: {said}"
    assert done.stdout == ""  # never ready
    assert pelta_vchain.sent_pieces(trace) == []


# --------------------------------------------------- attribute settings

@pytest.mark.parametrize("changes, refusal", REFUSED_SETTINGS)
def test_attribute_settings_are_taken_all_or_nothing(serve, changes, refusal):
    served = serve()
    stage = served.device("stage/1")
    before = shown_settings(stage, "Position")
    assert refused(stage.set_attribute_config, changed_settings(stage, "Position", changes))[:2] == (
        "PELTA_BadSetting", refusal)
    assert shown_settings(stage, "Position") == before
    # A GUI's round trip of what it read is taken, and Position still moves the stage.
    stage.set_attribute_config(stage.get_attribute_config("Position"))
    stage.write_attribute("Position", 5)
    assert wait_for(lambda: stage.state() == ON and position(stage).value == 5)
    assert served.sent == [frame(1, 20, 5), frame(1, 60, 0)]


def test_event_thresholds_hold_back_small_changes_but_not_changes_of_quality_or_state(serve):
    # Stage 1 answers 40 at start, then 2000 and 2010 to two Refreshes; then as itself.
    served = serve("--script", "1=013c28000000,013cd0070000,013cda070000")
    stage = served.device("stage/1")
    settings = stage.get_attribute_config("Position")
    settings.events.ch_event.abs_change = "1000"
    settings.events.arch_event.archive_abs_change = "1000"
    stage.set_attribute_config(settings)
    changes = Events(stage, "Position")
    archived = Events(stage, "Position", tango.EventType.ARCHIVE_EVENT)
    states = Events(stage, "State")
    assert wait_for(lambda: changes.seen() and archived.seen() and states.seen())  # as subscribed
    stage.command_inout("Refresh")  # 40 to 2000: beyond the threshold
    assert wait_for(lambda: changes.pushed_qualities()[-1:] == [(2000, VALID)])
    stage.command_inout("Refresh")  # 2000 to 2010: within it
    assert wait_for(lambda: position(stage).value == 2010)
    stage.write_attribute("Position", 2020)  # a move of 10 counts
    assert wait_for(lambda: stage.state() == ON and position(stage).value == 2020)
    # As Tango's own detector does, a change of quality is pushed whatever the value:
    # CHANGING while the move is queued or on the line, VALID at its end.
    pushed = [(40, VALID), (2000, VALID), (2010, CHANGING), (2020, VALID)]
    assert wait_for(lambda: changes.pushed_qualities() == pushed and archived.pushed_qualities() == pushed)
    assert wait_for(lambda: collapsed(states.seen()) == [ON, MOVING, ON])
    assert served.sent == [frame(1, 60, 0), frame(1, 60, 0), frame(1, 20, 2020), frame(1, 60, 0)]
    changes.close(), archived.close(), states.close()


# ------------------------------------------------ stages nobody asked yet

def test_a_stage_is_unknown_until_its_first_answer(serve):
    served = serve("--late", "1=1", "--position", "1=40", settled=False)
    stage = served.device("stage/1")
    states = Events(stage, "State")
    assert stage.state() == UNKNOWN  # its answer at start is a second away
    assert stage.status() == NOT_ASKED_STATUS.format(1)
    assert position(stage).quality == INVALID
    assert wait_for(lambda: stage.state() == ON and position(stage).value == 40, seconds=5)
    assert wait_for(lambda: states.pushed() == [UNKNOWN, ON])
    states.close()


# ------------------------------------------------------ one owner per port

HELD_BY_SERVER = "pelta-tango: the serial port /dev/ttyS0 is held by process {} (another pelta-tango, or a script): " \
                 "stop it, then start this server again\n"
HELD_FOR_SCRIPT = "/dev/ttyS0 is held by process {} (a pelta-tango server?), which shares it with nobody: ask that " \
                  "server to move the stages, or stop it first\nconfigured -1\n"


# Who holds the port first, then who comes second; what the second says, on
# which stream, with what exit code.
@pytest.mark.parametrize("holders, code, stream, said", [
    ("server-then-server", 1, "stderr", HELD_BY_SERVER),
    ("server-then-script", 0, "stdout", HELD_FOR_SCRIPT),
    ("script-then-server", 1, "stderr", HELD_BY_SERVER),
    ("script-then-script", 0, "stdout", "configured 1\n"),  # scripts share the port as ever
    ("child-of-script-then-server", 1, "stderr", HELD_BY_SERVER),  # the child holds it now, not the script
])
def test_a_server_holds_its_port_alone(tmp_path, omni_folder, holders, code, stream, said):
    module = os.environ.get("PELTA_MODULE")
    assert module, "PELTA_MODULE must name the folder of the module _pelta; run the tests through ctest"
    trace = tmp_path / "trace.tsv"
    driver = os.path.join(os.path.dirname(__file__), "port_holders.py")
    environment = dict(os.environ, ORBunixTransportDirectory=omni_folder,
                       PYTHONPATH=os.pathsep.join([module, os.environ.get("PYTHONPATH", "")]))
    done = pelta_vchain.run([sys.executable, driver, holders, SERVER, tmp_path / "positions"], "--stages", "3",
                            trace=trace, capture_output=True, text=True, timeout=90, env=environment, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    assert outcome["holder_said"].startswith("ready " if holders.startswith("server") else "configured 1")
    assert outcome["code"] == code
    assert outcome[stream] == said.format(outcome["holder"])
    assert outcome["stderr" if stream == "stdout" else "stdout"] == ""
    # Only a first server's own questions went out, the last ones perhaps cut short as it ended.
    sent = [piece.data for piece in pelta_vchain.sent_pieces(trace)]
    if holders.startswith("server"):
        assert sent and sent == [frame(n, 60, 0) for n in (1, 2, 3)][:len(sent)]
    else:
        assert sent == []


# ------------------------------------------------------ file names, contents

def test_a_name_whose_last_part_is_255_bytes_saves(serve):
    served = serve("--position", "1=5")
    chain, name = served.device("chain/1"), "a" * 255
    chain.command_inout("SavePositions", name)
    assert wait_for(lambda: chain.state() != RUNNING)
    assert chain.status() == f"Kestrin positions have been saved to {name}."
    with open(os.path.join(served.folder, name)) as saved:
        assert saved.read() == "5\n0\n0\n"


# The name, and whether the files folder is there yet (the first save makes it).
@pytest.mark.parametrize("name, folder", [
    ("a" * 256, True),
    ("a" * 256, False),
    ("trailing/", True),
], ids=["256-bytes", "256-bytes-no-folder-yet", "trailing-slash"])
def test_a_name_too_long_or_of_a_folder_is_refused_on_arrival(serve, name, folder):
    served = serve()
    chain = served.device("chain/1")
    if folder:
        os.makedirs(served.folder)
    reason, refusal, origin = refused(chain.command_inout, "SavePositions", name)
    assert (reason, origin) == ("PELTA_BadFileName", "PeltaChain::SavePositions")
    assert refusal.startswith("Refused ")
    assert asks_nothing_more(served, served.device("stage/1"))
    assert chain.state() == ON
    assert not os.path.exists(served.folder) or os.listdir(served.folder) == []


# A line that is not a whole decimal number within 32 bits, and its number.
@pytest.mark.parametrize("text, line", [
    (b"\x01\x02\xff\n20\n30\n", 1),     # binary bytes
    (b"10\n\x00\n30\n", 2),              # a NUL byte
    (b"10\n\n30\n", 2),                  # a blank line
    (b"10\n20\nabc\n", 3),               # no digits
    (b"1e3\n20\n30\n", 1),
    (b"0x10\n20\n30\n", 1),
    (b"99999999999\n20\n30\n", 1),
    (b"10\n-99999999999\n30\n", 2),
])
def test_a_recall_of_a_line_that_is_no_whole_number_is_refused_before_any_frame(serve, text, line):
    served = serve()
    chain = served.device("chain/1")
    write_file(served.folder, "p.txt", text)
    assert refused(chain.command_inout, "RecallPositions", "p.txt") == (
        BAD_FILE, f"Position file p.txt line {line} is not a whole number within 32 bits: nothing was sent.",
        "PeltaChain::RecallPositions")
    assert chain.state() == ON
    assert asks_nothing_more(served, served.device("stage/1"))


def test_a_recall_takes_signed_whole_numbers_to_the_32_bit_limits(serve):
    served = serve()
    chain = served.device("chain/1")
    write_file(served.folder, "p.txt", "+5\n-2147483648\n2147483647")  # no line end after the last
    chain.command_inout("RecallPositions", "p.txt")
    assert wait_for(lambda: chain.state() == ON and len(served.sent) == 6)
    assert served.sent == [frame(1, 20, 5), frame(2, 20, -2147483648), frame(3, 20, 2147483647)] + [
        frame(n, 60, 0) for n in (1, 2, 3)]
    assert [position(served.device(f"stage/{n}")).value for n in (1, 2, 3)] == [5, -2147483648, 2147483647]


def test_a_file_spoilt_after_its_check_faults_the_chain_with_nothing_sent(serve):
    served = serve("--late", "1=0.5")
    stage, chain = served.device("stage/1"), served.device("chain/1")
    write_file(served.folder, "p.txt", "10\n20\n30\n")
    stage.command_inout("Refresh")  # on the line for 0.5 s
    chain.command_inout("RecallPositions", "p.txt")  # checked now, read again when used
    write_file(served.folder, "p.txt", "10\nx\n30\n")
    assert wait_for(lambda: chain.state() == FAULT)
    assert chain.status() == "Position file p.txt line 2 is not a whole number within 32 bits: nothing was sent."
    assert served.sent == [frame(1, 60, 0)]


# ----------------------------------------- the server's own questions give way

def test_a_silent_stage_holds_up_no_clients_move(serve):
    served = serve("--silent", "3", settled=False, server_options=["--refresh", "1"])
    stage = served.device("stage/1")
    # The server's question to stage 3 waits on the line: at start, then asked again.
    for asked, target in ((1, 77), (2, 88)):
        assert wait_for(lambda: served.all_sent.count(frame(3, 60, 0)) == asked, seconds=15)
        written = time.monotonic()
        stage.write_attribute("Position", target)
        assert wait_for(lambda: stage.state() == ON and position(stage).value == target, seconds=15)
        assert time.monotonic() - written < 1.0  # within 0.5 s on an idle machine; 10 s if it waited
        sent = served.all_sent
        question = len(sent) - 1 - sent[::-1].index(frame(3, 60, 0))
        assert sent[question + 1:question + 3] == [frame(1, 20, target), frame(1, 60, 0)]


def test_a_silent_stage_is_asked_less_and_less_often(serve):
    served = serve("--silent", "3", settled=False, server_options=["--refresh", "1"])
    silent = served.device("stage/3")
    assert wait_for(lambda: [data for _, data in sent_frames(served.trace)].count(frame(3, 60, 0)) >= 4, seconds=50)
    asked = [at for at, data in sent_frames(served.trace) if data == frame(3, 60, 0)]
    # Each question waits its 10 s; then the idle line waits a period, then two, then four.
    gaps = [later - (earlier + 10) for earlier, later in zip(asked, asked[1:4])]
    assert all(gap > 0.9 for gap in gaps), gaps
    assert gaps[2] > gaps[0] + 1.5, gaps
    # Meanwhile the stages that answer are asked every period.
    assert served.all_sent.count(frame(1, 60, 0)) > len(asked)
    assert silent.state() == FAULT and silent.status() == SILENT_STATUS.format(3)


# ------------------------------------------------ replies that stages owe

def trace_of(served):
    """(seconds, to the chain, bytes) of every frame so far, both ways."""
    return [(piece.seconds, piece.to_chain, piece.data) for piece in pelta_vchain.read_trace(served.trace)]


def first_at(trace, to_chain, data):
    return next(seconds for seconds, direction, each in trace if direction == to_chain and each == data)


# A frame for every stage is owed by each: a late stage's reply to it is
# never taken for its answer to the question that follows.
@pytest.mark.parametrize("abort", [False, True])
def test_each_stage_owes_its_reply_to_a_frame_for_every_stage(serve, abort):
    served = serve("--late", "3=2")
    stage, chain = served.device("stage/3"), served.device("chain/1")
    chain.command_inout("Command", [0, 20, 5000])
    if abort:
        assert wait_for(lambda: frame(2, 60, 0) in served.sent)  # the questions after the Command
        chain.command_inout("Abort")
    assert wait_for(lambda: stage.state() == ON and stage.read_attribute("Steps").value == 5000, seconds=15)
    trace = [each for each in trace_of(served) if each[0] > first_at(trace_of(served), True, frame(0, 20, 5000))]
    assert first_at(trace, True, frame(3, 60, 0)) > first_at(trace, False, frame(3, 20, 5000))
    assert [data for _, to_chain, data in trace if not to_chain][-1] == frame(3, 60, 5000)
    assert all(state != FAULT for state in (stage.state(), served.device("stage/1").state()))


# A silent stage costs one wait, its own: a client's move of it that cuts
# the server's question goes out at once, and faults after its own 10 s; a
# move of another stage waits only for that one exchange.
def test_a_silent_stage_costs_one_wait_and_only_its_own(serve):
    served = serve("--silent", "3", settled=False)
    silent, other = served.device("stage/3"), served.device("stage/1")
    assert wait_for(lambda: frame(3, 60, 0) in served.all_sent)  # the server's question at start
    silent.write_attribute("Position", 30)
    written = time.monotonic()
    assert wait_for(lambda: frame(3, 20, 30) in served.all_sent, seconds=2)
    time.sleep(0.5)  # a client's move that comes half a second later
    other.write_attribute("Position", 10)
    assert wait_for(lambda: silent.state() == FAULT, seconds=15)
    assert time.monotonic() - written < 11.5  # about its own 10 s, not 20
    assert wait_for(lambda: other.state() == ON and position(other).value == 10, seconds=15)
    trace = trace_of(served)
    moved = first_at(trace, True, frame(3, 20, 30))
    assert moved - first_at(trace, True, frame(3, 60, 0)) < 1  # not after the question's owed reply
    assert 10 <= first_at(trace, True, frame(1, 20, 10)) - moved < 10.5  # right after the move's own wait
    assert silent.status() == SILENT_STATUS.format(3)


# A reply in pieces that outlast the read is no reply: the next stage is
# asked once its read is over, not after a second wait for it.
def test_a_reply_split_across_its_read_holds_the_next_stage_once(serve):
    served = serve("--split", "1=3:10500", settled=False)
    assert wait_for(lambda: served.device("stage/2").state() == ON, seconds=15)
    trace = trace_of(served)
    assert first_at(trace, False, frame(2, 60, 0)) < 11.5  # its 10 s read, the settling, the rest of stage 1's reply
    assert served.device("stage/1").state() == FAULT


# After a chain Abort with a stage silent, the others are asked at once.
def test_after_an_abort_the_stages_that_answer_are_known_at_once(serve):
    served = serve("--silent", "3", settled=False)
    chain = served.device("chain/1")
    os.makedirs(served.folder, exist_ok=True)
    with open(os.path.join(served.folder, "p.txt"), "w") as positions:
        positions.write("11\n22\n33\n")
    assert wait_for(lambda: served.device("stage/2").state() == ON)
    chain.command_inout("RecallPositions", "p.txt")
    assert wait_for(lambda: frame(3, 20, 33) in served.all_sent, seconds=15)
    chain.command_inout("Abort")
    aborted = time.monotonic()
    for number, target in ((1, 11), (2, 22)):
        stage = served.device(f"stage/{number}")
        assert wait_for(lambda: stage.state() == ON and position(stage).value == target, seconds=5)
    assert time.monotonic() - aborted < 2  # not behind stage 3's owed reply
    assert served.device("stage/3").state() == UNKNOWN


# A cut question is asked again, and its late answer is the stage's answer,
# used, not thrown away; a Stop drops clients' operations, never the
# server's own question.
def test_a_cut_question_is_answered_and_stop_leaves_the_servers_own(serve):
    served = serve("--late", "1=0.3", "--late", "3=0.3", settled=False)
    first, third = served.device("stage/1"), served.device("stage/3")
    assert wait_for(lambda: frame(1, 60, 0) in served.all_sent)
    third.command_inout("Refresh")  # cuts the question to stage 1 on the line
    for target in (5, 6, 7):
        first.write_attribute("Position", target)
    first.command_inout("Stop")
    assert wait_for(lambda: first.state() == ON and position(first).quality == VALID, seconds=10)
    assert wait_for(lambda: third.state() == ON, seconds=10)
    assert position(first).value in (0, 5, 6, 7)


# A client's subscription to a server without a database lasts some 10 s:
# libtango's client then misses the heartbeat and crashes reconnecting. So
# the subscriptions here are short.
def test_the_servers_own_questions_show_no_stage_busy(serve):
    served = serve("--position", "1=40", server_options=["--refresh", "1"])
    stage = served.device("stage/1")
    states, positions = Events(stage, "State"), Events(stage, "Position")
    assert wait_for(lambda: served.sent.count(frame(1, 60, 0)) >= 3, seconds=6)  # a question each second
    assert collapsed(states.seen()) == [ON]
    assert collapsed(positions.qualities()) == [(40, VALID)]
    states.close(), positions.close()


def test_refresh_and_the_servers_own_questions_show_the_stage_neither_moving_nor_changing(serve):
    served = serve("--late", "1=0.3", "--position", "1=40")
    stage = served.device("stage/1")
    states, positions = Events(stage, "State"), Events(stage, "Position")
    assert wait_for(lambda: states.seen() and positions.seen())
    answered = len([piece for piece in pelta_vchain.read_trace(served.trace) if not piece.to_chain])

    def replies():
        return len([piece for piece in pelta_vchain.read_trace(served.trace) if not piece.to_chain]) - answered

    stage.command_inout("Refresh")  # a client's
    assert wait_for(lambda: served.sent == [frame(1, 60, 0)])
    assert stage.state() == ON and position(stage).quality == VALID  # while it waits on the line
    assert wait_for(lambda: replies() == 1)
    stage.command_inout("Init")  # the server's own, after Init
    assert wait_for(lambda: served.sent == [frame(1, 60, 0)] * 2)
    assert stage.state() == ON and position(stage).quality == VALID
    assert wait_for(lambda: replies() == 2)
    assert MOVING not in states.seen() and CHANGING not in [quality for _, quality in positions.qualities()]
    states.close(), positions.close()


# -------------------------------------------------------------- small

def test_a_position_read_carries_the_time_the_stage_answered(serve):
    served = serve("--late", "1=0.3")
    stage = served.device("stage/1")
    asked = time.time()
    stage.command_inout("Refresh")
    assert wait_for(lambda: position(stage).time.totime() > asked)
    answered = position(stage).time.totime()
    assert asked + 0.25 < answered < time.time()  # the stage answers 0.3 s late
    assert wait_for(lambda: time.time() > answered + 0.5)
    assert position(stage).time.totime() == answered  # a later read, the same answer


NO_TERMINAL = ("The serial port {} is no terminal but {}: check the serial device (--device, or the chain's property "
               "Device), then Restart the chain.")


@pytest.mark.parametrize("device, reason", [
    ("/dev/pelta-absent", "The serial port /dev/pelta-absent could not be opened: open error 2 No such file or "
                          "directory: check the serial device and its permissions, then Restart the chain."),
    ("/dev/null", NO_TERMINAL.format("/dev/null", "a device that is no serial port")),
    ("{folder}/port", NO_TERMINAL.format("{folder}/port", "a regular file")),  # no frame is written into it
])
def test_a_port_that_cannot_be_opened_or_is_no_terminal_is_named_in_every_status(serve, tmp_path, device, reason):
    device, reason = device.format(folder=tmp_path), reason.format(folder=tmp_path)
    if device.endswith("/port"):
        open(device, "w").close()
    served = serve(server_options=["--device", device])
    chain = served.device("chain/1")
    assert chain.state() == FAULT and chain.status() == reason
    for number in (1, 2, 3):
        stage = served.device(f"stage/{number}")
        assert stage.state() == FAULT and stage.status() == f"Stage {number} has no port. " + reason
    served.device("stage/1").write_attribute("Position", 5)  # refused by no stage, sent to none
    assert wait_for(lambda: served.device("stage/1").state() == FAULT)
    assert served.sent == []
    if device.endswith("/port"):
        assert os.path.getsize(device) == 0


# Each refusal: its reason says what happened, its origin the class and the operation.
@pytest.mark.parametrize("device, operation, argument, reason", [
    ("stage/1", "MoveRelative", 5000, OUT_OF_LIMITS),
    ("stage/1", "DefinePosition", -1, OUT_OF_LIMITS),
    ("chain/1", "Command", [1, 60], "PELTA_BadArgument"),
    ("chain/1", "Reply", "a Command on the line", "PELTA_ReplyWaiting"),
    ("chain/1", "Reply", 999, "PELTA_UnknownOperation"),
    ("chain/1", "SavePositions", "../outside.txt", "PELTA_BadFileName"),
    ("chain/1", "RecallPositions", "bad.txt", BAD_FILE),
    ("stage/1", "set_attribute_config", {"min_value": "abc"}, "PELTA_BadSetting"),
])
def test_a_refusal_says_what_happened_and_where(serve, device, operation, argument, reason):
    served = serve("--late", "1=0.5", server_options=LIMITS)
    write_file(served.folder, "bad.txt", "1e3\n20\n30\n")
    proxy = served.device(device)
    if operation == "set_attribute_config":
        got = refused(proxy.set_attribute_config, changed_settings(proxy, "Position", argument))
    else:
        if argument == "a Command on the line":
            argument = proxy.command_inout("Command", [1, 99, 5])  # its reply is 0.5 s away
        got = refused(proxy.command_inout, operation, argument)
    assert got[0] == reason
    assert got[2] == ("PeltaStage::" if device.startswith("stage") else "PeltaChain::") + operation


def test_the_properties_defaults_are_values_a_person_can_accept(serve):
    served = serve()
    admin = served.device_by_name("dserver/pelta-tango/pelta")
    # As a database tool asks for them: name, description and default, in threes.
    assert list(admin.command_inout("QueryWizardDevProperty", "PeltaStage")) == [
        "Stage", "The stage's number in the chain: a whole number from 1 to 255, one device's only, and one that "
        "the chain serves. Left empty, the last field of the device's name is the number.", ""]
    chain = list(admin.command_inout("QueryWizardDevProperty", "PeltaChain"))
    assert dict(zip(chain[0::3], chain[2::3])) == {"Device": "/dev/ttyS0", "Stages": "3", "Files": "",
                                                   "RefreshPeriod": "5"}
