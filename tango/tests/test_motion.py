"""pelta-tango's motor habits: a backlash that makes every move end the same
way, retries within a deadband, Homed, a lost position noticed, calibration
by the position a person reads (SetUserPosition), a move's reply taken as the
position where the stage echoes its target, the settings kept, and the idle
line's questions by default. A real server on a virtual chain each time, and
the chain's trace as the truth."""

import os

import pelta_vchain
import pytest
import tango
from pelta_vchain import frame

from conftest import SERVER, Events, logged, wait_for

ON, MOVING, ALARM, UNKNOWN, RUNNING = (tango.DevState.ON, tango.DevState.MOVING, tango.DevState.ALARM,
                                       tango.DevState.UNKNOWN, tango.DevState.RUNNING)
VALID = tango.AttrQuality.ATTR_VALID
CLIENT = f"this host (pid {os.getpid()})"
LOST_STATUS = ("Stage 1 answered step 0 where it stood at step 500, and no operation of the server's put it there: "
               "its position and calibration may be lost (a power cycle of its controller, or a reset by another "
               "hand). Home it, or set its position (DefinePosition, SetUserPosition).")
CUT_STATUS = ("Stage 1 may have acted on a frame whose exchange was cut short (Abort): it is being asked where it is. "
              "Abort: nothing waited; the wait for the move on the line was cut, but a frame already sent stays "
              "sent: the stage still finishes what it got (the stages have no command that stops a move).")


def idle(proxy):
    return proxy.state() not in (MOVING, RUNNING)


def position(stage):
    return stage.read_attribute("Position").value


def settled_at(stage, value):
    return idle(stage) and stage.read_attribute("Position").quality == VALID and position(stage) == value


def refusal(call, *arguments):
    with pytest.raises(tango.DevFailed) as failure:
        call(*arguments)
    return failure.value.args[0].reason, failure.value.args[0].desc


def script(*frames):
    """--script's text: each reply as the stage gives it."""
    return ",".join(each.hex() for each in frames)


def write_file(folder, name, text):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w") as file:
        file.write(text)


def log_to_file(served, tmp_path, device):
    path = str(tmp_path / f"{device.replace('/', '-')}.log")
    admin = served.device_by_name("dserver/pelta-tango/pelta")
    admin.command_inout("AddLoggingTarget", [f"pelta/{device}", f"file::{path}"])
    admin.command_inout("SetLoggingLevel", [[4], [f"pelta/{device}"]])  # INFO
    return path


# --------------------------------------------------------------- backlash

def _write(value):
    return lambda stage: stage.write_attribute("Position", value)


def _relative(distance):
    return lambda stage: stage.command_inout("MoveRelative", distance)


# (the stage's start, Backlash, the move) -> the frames, and where it stands.
@pytest.mark.parametrize("start, backlash, move, sent, reached", [
    (100, 10, _write(50), [frame(1, 20, 40), frame(1, 20, 50), frame(1, 60, 0)], 50),      # against: by 40
    (0, 10, _write(50), [frame(1, 20, 50), frame(1, 60, 0)], 50),                          # its own way: straight
    (52, 10, _write(50), [frame(1, 20, 40), frame(1, 20, 50), frame(1, 60, 0)], 50),       # by less than it
    (50, 10, _write(50), [frame(1, 20, 50), frame(1, 60, 0)], 50),                         # staying put
    (0, -10, _write(50), [frame(1, 20, 60), frame(1, 20, 50), frame(1, 60, 0)], 50),
    (100, -10, _write(50), [frame(1, 20, 50), frame(1, 60, 0)], 50),
    (100, 10, _relative(-50), [frame(1, 21, -60), frame(1, 21, 10), frame(1, 60, 0)], 50),  # the same rule
    (0, 10, _relative(50), [frame(1, 21, 50), frame(1, 60, 0)], 50),
    (100, 0, _write(50), [frame(1, 20, 50), frame(1, 60, 0)], 50),                          # none by default
], ids=["against", "its_own_way", "by_less_than_it", "staying_put", "negative_against", "negative_its_own_way",
        "relative_against", "relative_its_own_way", "none"])
def test_every_move_ends_going_the_backlashs_way(serve, start, backlash, move, sent, reached):
    served = serve("--position", f"1={start}")
    stage = served.device("stage/1")
    stage.write_attribute("Backlash", float(backlash))
    move(stage)
    assert wait_for(lambda: settled_at(stage, reached))
    assert stage.state() == ON
    assert served.sent == sent


def test_the_backlash_is_in_user_units_turned_by_the_coordinates(serve):
    served = serve("--position", "1=-400")  # Position 100 with Sign -1, Step_per_unit 4
    stage = served.device("stage/1")
    stage.write_attribute("Step_per_unit", 4.0)
    stage.write_attribute("Sign", -1)
    stage.write_attribute("Backlash", 2.5)
    stage.write_attribute("Position", 50.0)  # down in user units, up in steps: by 47.5, step -190
    assert wait_for(lambda: settled_at(stage, 50))
    assert served.sent == [frame(1, 20, -190), frame(1, 20, -200), frame(1, 60, 0)]


# A pre-leg beyond the limits is refused at once, and nothing is sent.
@pytest.mark.parametrize("move, refused", [
    (_write(50), "Stage 1 may not go to 50 by way of 40 (Backlash 10): its minimum is step 45 (--limits)."),
    (_relative(-50),
     "Stage 1 may not move by -50 to 50 by way of 40 (Backlash 10): its minimum is step 45 (--limits)."),
], ids=["write", "relative"])
def test_a_pre_leg_beyond_the_limits_is_refused_with_nothing_sent(serve, move, refused):
    served = serve("--position", "1=100", server_options=["--limits", "1=45:1000"])
    stage = served.device("stage/1")
    stage.write_attribute("Backlash", 10.0)
    assert refusal(move, stage) == ("PELTA_OutOfLimits", refused)
    served.device("stage/2").command_inout("Refresh")  # queued after whatever was let through
    assert wait_for(lambda: served.sent != [])
    assert served.sent == [frame(2, 60, 0)]
    assert stage.state() == ON and position(stage) == 100


def test_a_recall_goes_by_each_stages_backlash(serve):
    served = serve("--position", "1=100", "--position", "2=0", stages=2)
    for number in (1, 2):
        served.device(f"stage/{number}").write_attribute("Backlash", 10.0)
    write_file(served.folder, "p.txt", "50\n30\n")
    chain = served.device("chain/1")
    chain.command_inout("RecallPositions", "p.txt")
    assert wait_for(lambda: idle(chain) and chain.state() == ON)
    assert [position(served.device(f"stage/{number}")) for number in (1, 2)] == [50, 30]
    assert served.sent == [frame(1, 20, 40), frame(1, 20, 50), frame(2, 20, 30), frame(1, 60, 0), frame(2, 60, 0)]


def test_a_recall_whose_pre_leg_is_beyond_the_limits_is_refused_with_nothing_sent(serve):
    served = serve("--position", "1=100", stages=2, server_options=["--limits", "1=45:1000"])
    served.device("stage/1").write_attribute("Backlash", 10.0)
    write_file(served.folder, "p.txt", "50\n30\n")
    reason, text = refusal(served.device("chain/1").command_inout, "RecallPositions", "p.txt")
    assert text == ("Position file p.txt line 1 refused. Stage 1 may not go to step 50 by way of 40 (Backlash 10): "
                    "its minimum is step 45 (--limits). Nothing was sent.")
    served.device("stage/2").command_inout("Refresh")
    assert wait_for(lambda: served.sent != [])
    assert served.sent == [frame(2, 60, 0)]


# Abort while the first leg's reply is on its way: the second never goes
# out, the stage is UNKNOWN until it says where the first leg took it.
def test_abort_between_the_two_legs_leaves_the_stage_unknown(serve):
    served = serve("--position", "1=100", "--late", "1=1")
    stage = served.device("stage/1")
    stage.write_attribute("Backlash", 10.0)
    stage.write_attribute("Position", 50.0)
    assert wait_for(lambda: served.sent == [frame(1, 20, 40)])
    stage.command_inout("Abort")
    assert wait_for(lambda: stage.state() != MOVING, seconds=1)
    assert (stage.state(), stage.status()) == (UNKNOWN, CUT_STATUS)
    assert wait_for(lambda: settled_at(stage, 40))
    assert served.sent == [frame(1, 20, 40), frame(1, 60, 0)]


# ------------------------------------------------------ retries, deadband

# A stage that stops short of its target: its scripted replies say where,
# after the answer to the server's first question (0).
@pytest.mark.parametrize("retries, deadband, stands, tries, status", [
    (2, None, 90, 3, "Stage 1 stands at 90, not at its target 100 (Deadband 0.5), after 3 tries (Retries 2): "
                     "check the stage, then move it again."),
    (0, None, 99, 1, "Stage 1 stands at 99, not at its target 100 (Deadband 0.5), after 1 try (Retries 0): "
                     "check the stage, then move it again."),
    (2, 10.0, 95, 1, None),   # within the deadband: no retry
    (2, 10.0, 89, 3, "Stage 1 stands at 89, not at its target 100 (Deadband 10), after 3 tries (Retries 2): "
                     "check the stage, then move it again."),
], ids=["retried_then_alarm", "no_retries", "within_the_deadband", "beyond_a_chosen_deadband"])
def test_a_move_is_made_again_while_the_stage_stands_beyond_the_deadband(serve, retries, deadband, stands, tries,
                                                                         status):
    replies = [frame(1, 60, 0)] + [frame(1, 20, 100), frame(1, 60, stands)] * tries
    served = serve("--script", f"1={script(*replies)}")
    stage = served.device("stage/1")
    stage.write_attribute("Retries", retries)
    if deadband is not None:
        stage.write_attribute("Deadband", deadband)
    stage.write_attribute("Position", 100.0)
    assert wait_for(lambda: idle(stage) and position(stage) == stands)
    assert served.sent == [frame(1, 20, 100), frame(1, 60, 0)] * tries
    if status is None:
        assert (stage.state(), stage.status()) == (ON, "The device is in ON state.")
    else:
        assert (stage.state(), stage.status()) == (ALARM, status)
        # The server's own questions leave it shown; the next move clears it.
        served.device("chain/1").command_inout("Command", [2, 60, 0])
        assert wait_for(lambda: len(served.sent) == 2 * tries + 1)
        stage.write_attribute("Position", 100.0)
        assert wait_for(lambda: idle(stage) and position(stage) == 100)
        assert stage.state() == ON


def test_the_retries_go_by_the_backlash_too(serve):
    replies = [frame(1, 60, 100), frame(1, 20, 40), frame(1, 20, 50), frame(1, 60, 53)]
    served = serve("--position", "1=100", "--script", f"1={script(*replies)}")
    stage = served.device("stage/1")
    stage.write_attribute("Backlash", 10.0)
    stage.write_attribute("Retries", 1)
    stage.write_attribute("Position", 50.0)
    assert wait_for(lambda: settled_at(stage, 50))
    assert stage.state() == ON
    # Again from 53, against the backlash: by 40 once more.
    assert served.sent == [frame(1, 20, 40), frame(1, 20, 50), frame(1, 60, 0)] * 2


# ------------------------------------------------------------------ Homed

def _define(served):
    served.device("stage/1").command_inout("DefinePosition", 5.0)
    return served.device("stage/1")


def _restart(served):
    served.device("chain/1").command_inout("Restart")
    return served.device("chain/1")


def _renumber(served):
    served.device("chain/1").command_inout("Renumber")
    return served.device("chain/1")


def _index(served):
    write_file(served.folder, "i.txt", "5\n0\n0\n")
    served.device("chain/1").command_inout("IndexPositions", "i.txt")
    return served.device("chain/1")


def _move(served):
    served.device("stage/1").write_attribute("Position", 5.0)
    return served.device("stage/1")


@pytest.mark.parametrize("operation, homed", [
    (_define, False), (_restart, False), (_renumber, False), (_index, False), (_move, True),
], ids=["DefinePosition", "Restart", "Renumber", "IndexPositions", "a_move"])
def test_homed_once_a_home_succeeded_until_the_position_is_anothers(serve, operation, homed):
    served = serve()
    stage = served.device("stage/1")
    events = Events(stage, "Homed")
    assert stage.read_attribute("Homed").value is False
    stage.command_inout("Home")
    assert wait_for(lambda: idle(stage) and stage.read_attribute("Homed").value is True)
    busy = operation(served)
    # Pushed as the operation starts; the subscription ends before the
    # Renumber's wait for a silent fourth stage outlasts a heartbeat.
    assert wait_for(lambda: events.pushed() == [False, True] + ([] if homed else [False]))
    events.close()
    assert wait_for(lambda: idle(busy) and idle(stage), seconds=30)
    assert stage.read_attribute("Homed").value is homed


def test_a_refused_home_leaves_the_stage_not_homed(serve):
    served = serve("--errors", "1", settled=False)
    stage = served.device("stage/1")
    stage.command_inout("Home")
    assert wait_for(lambda: stage.state() == ALARM)
    assert stage.read_attribute("Homed").value is False


# ----------------------------------------------------------- lost position

def _home(stage):
    stage.command_inout("Home")


def _define_position(stage):
    stage.command_inout("DefinePosition", 500.0)


def _set_user_position(stage):
    stage.command_inout("SetUserPosition", 500.0)


# The stage is homed, moved to 500, then reset under the server (its
# controller's power cycle: vchain --reset after the frames before). A
# Refresh shows it; another does not clear it; a Home or a position set does.
@pytest.mark.parametrize("made_good, homed, sent", [
    (_home, True, [frame(1, 1, 0), frame(1, 60, 0)]),
    (_define_position, False, [frame(1, 45, 500), frame(1, 60, 0)]),
    (_set_user_position, False, []),
], ids=["Home", "DefinePosition", "SetUserPosition"])
def test_a_stage_reset_under_the_server_shows_its_position_lost(serve, made_good, homed, sent):
    served = serve("--reset", "1=5")  # the server's first question, Home and its question, the move and its
    stage, chain = served.device("stage/1"), served.device("chain/1")
    stage.command_inout("Home")
    assert wait_for(lambda: idle(stage) and stage.read_attribute("Homed").value is True)
    stage.write_attribute("Position", 500.0)
    assert wait_for(lambda: settled_at(stage, 500))
    before = len(served.sent)
    for _ in range(2):
        stage.command_inout("Refresh")
        assert wait_for(lambda: idle(stage) and position(stage) == 0)
        assert (stage.state(), stage.status()) == (ALARM, LOST_STATUS)
        assert stage.read_attribute("Homed").value is False
    assert chain.state() == ALARM and chain.status() == "Stage 1 is ALARM: " + LOST_STATUS
    made_good(stage)
    assert wait_for(lambda: idle(stage) and stage.state() == ON)
    assert position(stage) == 500 or made_good is _home
    assert stage.read_attribute("Homed").value is homed
    assert served.sent[before:] == [frame(1, 60, 0)] * 2 + sent


def test_a_move_of_ours_to_0_is_no_lost_position(serve):
    served = serve("--position", "1=500")
    stage = served.device("stage/1")
    stage.write_attribute("Position", 0.0)
    assert wait_for(lambda: settled_at(stage, 0))
    stage.command_inout("Refresh")
    assert wait_for(lambda: len(served.sent) == 3)
    assert (stage.state(), stage.status()) == (ON, "The device is in ON state.")


# --------------------------------------------------------- SetUserPosition

def test_set_user_position_changes_offset_and_sends_nothing(serve, tmp_path):
    served = serve("--position", "1=100")
    stage = served.device("stage/1")
    stage.write_attribute("Step_per_unit", 2.0)
    stage.write_attribute("Offset", 3.0)
    log = log_to_file(served, tmp_path, "stage/1")
    assert position(stage) == 53
    stage.command_inout("SetUserPosition", 10.0)
    assert stage.read_attribute("Offset").value == -40
    assert (position(stage), stage.read_attribute("DialPosition").value) == (10, 50)
    assert stage.read_attribute("Steps").value == 100
    assert wait_for(lambda: len(logged(log)) == 2)
    assert logged(log) == [  # in the order they happen: what it did, within the call
        ("INFO", "pelta/stage/1", f"SetUserPosition 10 from {CLIENT}: done, Offset 3 -> -40, Position reads 10 "
                                  "(nothing sent)"),
        ("INFO", "pelta/stage/1", f"SetUserPosition 10 from {CLIENT}: accepted"),
    ]
    stage.write_attribute("Position", 20.0)  # the new calibration, on the wire: step (20 + 40) x 2
    assert wait_for(lambda: settled_at(stage, 20))
    assert served.sent == [frame(1, 20, 120), frame(1, 60, 0)]


@pytest.mark.parametrize("options, value, refused", [
    (["--silent", "1"], 10.0, "Stage 1's position is not known, and its calibration needs it: Refresh the stage "
                              "first."),
    ([], float("nan"), "SetUserPosition's value must be a finite number"),
], ids=["position_unknown", "no_number"])
def test_set_user_position_is_refused_without_a_position_or_a_number(serve, options, value, refused):
    served = serve(*options)
    stage = served.device("stage/1")
    assert refusal(stage.command_inout, "SetUserPosition", value) == ("PELTA_BadArgument", refused)
    assert stage.read_attribute("Offset").value == 0


# -------------------------------------------------- readback after a move

# False: the move's reply stands for the position where it echoes the
# target; where it does not, the stage is asked.
@pytest.mark.parametrize("chain_options, backlash, sent, reached", [
    ([], 0, [frame(1, 20, 100)], 100),
    (["--script", "1=" + script(frame(1, 60, 0), frame(1, 20, 99))], 0, [frame(1, 20, 100), frame(1, 60, 0)], 100),
    (["--position", "1=200"], 10, [frame(1, 20, 90), frame(1, 20, 100)], 100),
], ids=["echoed", "not_echoed", "two_legs"])
def test_without_readback_the_echo_of_the_target_is_the_position(serve, chain_options, backlash, sent, reached):
    served = serve(*chain_options)
    stage = served.device("stage/1")
    assert stage.read_attribute("ReadbackAfterMove").value is True
    stage.write_attribute("ReadbackAfterMove", False)
    stage.write_attribute("Backlash", float(backlash))
    stage.write_attribute("Position", 100.0)
    assert wait_for(lambda: settled_at(stage, reached))
    assert served.sent == sent


# ------------------------------------------------------ settings, refusals

def motion(stage):
    return tuple(stage.read_attribute(name).value for name in ("Backlash", "Retries", "Deadband", "ReadbackAfterMove"))


def test_the_defaults_and_a_deadband_of_half_a_step(serve):
    served = serve()
    stage = served.device("stage/1")
    assert motion(stage) == (0, 0, 0.5, True)
    stage.write_attribute("Step_per_unit", 4.0)
    assert stage.read_attribute("Deadband").value == 0.125  # the step in force
    info = {name: stage.get_attribute_config(name) for name in ("Backlash", "Retries", "Deadband",
                                                                 "ReadbackAfterMove", "Homed")}
    assert [info[name].data_type for name in info] == [tango.CmdArgType.DevDouble, tango.CmdArgType.DevLong,
                                                      tango.CmdArgType.DevDouble, tango.CmdArgType.DevBoolean,
                                                      tango.CmdArgType.DevBoolean]
    assert info["Homed"].writable == tango.AttrWriteType.READ


@pytest.mark.parametrize("name, value, refused", [
    ("Retries", 11, "Retries is a whole number from 0 to 10, not 11"),
    ("Retries", -1, "Retries is a whole number from 0 to 10, not -1"),
    ("Deadband", -0.5, "Deadband must be a finite number, 0 or more"),
])
def test_a_refused_setting_changes_nothing(serve, name, value, refused):
    served = serve()
    stage = served.device("stage/1")
    assert refusal(stage.write_attribute, name, value) == ("PELTA_BadArgument", refused)
    assert motion(stage) == (0, 0, 0.5, True)
    assert not os.path.exists(os.path.join(served.folder, ".pelta-tango.settings"))


def test_the_motion_settings_outlive_the_process_in_the_settings_file(serve):
    served = serve()
    stage = served.device("stage/1")
    stage.write_attribute("Backlash", -2.5)
    stage.write_attribute("Retries", 3)
    stage.write_attribute("Deadband", 0.25)
    stage.write_attribute("ReadbackAfterMove", False)
    with open(os.path.join(served.folder, ".pelta-tango.settings")) as kept:
        assert kept.read().splitlines()[-4:] == ["stage 1 backlash -2.5", "stage 1 retries 3",
                                                 "stage 1 deadband 0.25", "stage 1 readback_after_move 0"]
    assert served.stop()[0] == 0
    served = serve()  # the same files folder
    stage = served.device("stage/1")
    assert motion(stage) == (-2.5, 3, 0.25, False)
    stage.write_attribute("Position", 10.0)  # against the backlash, by 12.5 (step 13), and no question after
    assert wait_for(lambda: settled_at(stage, 10))
    assert served.sent == [frame(1, 20, 13), frame(1, 20, 10)]


# ---------------------------------------------------- the idle line's questions

def test_the_idle_line_is_asked_every_5_s_by_default(serve):
    served = serve("--position", "1=500", "--reset", "1=1", default_refresh=True)
    chain, stage = served.device("chain/1"), served.device("stage/1")
    assert chain.read_attribute("RefreshPeriod").value == 5
    assert (stage.state(), position(stage)) == (ON, 500)
    # Within one period and a margin the server asks every stage on its own,
    # and finds stage 1 reset under it.
    assert wait_for(lambda: stage.state() == ALARM, seconds=12)
    assert stage.status() == LOST_STATUS
    assert wait_for(lambda: len(served.sent) >= 3)
    assert served.sent[:3] == [frame(number, 60, 0) for number in (1, 2, 3)]
    start = pelta_vchain.sent_pieces(served.trace)[served.settled_after - 1].seconds
    assert served.sent_at[0][0] - start > 4.5  # after an idle period, not before


@pytest.mark.parametrize("given, period", [(["--refresh", "0"], 0), (["--refresh", "2"], 2)])
def test_refresh_period_shows_the_period_in_force(serve, given, period):
    served = serve(server_options=given)
    assert served.device("chain/1").read_attribute("RefreshPeriod").value == period


def test_the_usage_says_the_default_refresh(tmp_path):
    done = pelta_vchain.run([SERVER, "--help"], "--stages", "1", trace=tmp_path / "trace.tsv", capture_output=True,
                            text=True, timeout=30, cwd=tmp_path)
    assert "  --refresh SECONDS    ask every stage where it is once the line was idle that long\n" \
           "                       (default 5; 0: never)\n" in done.stdout + done.stderr
