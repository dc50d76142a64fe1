"""pelta-tango in user units: Position = Sign x DialPosition + Offset and
DialPosition = Steps / Step_per_unit; each user value to the stage's nearest
step; the limits in user units on every path; the set point a GUI shows; and
the settings that outlive Init, RestartServer and the process. A real server
on a virtual chain each time, and the chain's trace as the truth."""

import math
import os
import stat
import subprocess

import pelta_vchain
import pytest
import tango
from pelta_vchain import frame

from conftest import SERVER, Events, wait_for

ON, MOVING = tango.DevState.ON, tango.DevState.MOVING
VALID, INVALID, CHANGING = (tango.AttrQuality.ATTR_VALID, tango.AttrQuality.ATTR_INVALID,
                            tango.AttrQuality.ATTR_CHANGING)
SHOWN = ("Position", "DialPosition", "Steps")
SETTINGS = ".pelta-tango.settings"


def set_coordinates(stage, offset=0.0, sign=1, step_per_unit=1.0):
    stage.write_attribute("Step_per_unit", float(step_per_unit))
    stage.write_attribute("Sign", sign)
    stage.write_attribute("Offset", float(offset))


def coordinates(stage):
    return tuple(stage.read_attribute(name).value for name in ("Offset", "Sign", "Step_per_unit"))


def shown(stage):
    """Position, DialPosition and Steps, as read."""
    return tuple(stage.read_attribute(name).value for name in SHOWN)


def idle(stage):
    return stage.state() != MOVING


def set_range(stage, minimum, maximum):
    config = stage.get_attribute_config("Position")
    config.min_value, config.max_value = minimum, maximum
    stage.set_attribute_config(config)


def position_range(stage):
    config = stage.get_attribute_config("Position")
    return config.min_value, config.max_value


def assert_nothing_sent(served):
    """Nothing went out: a Refresh of stage 2, queued after whatever was let
    through, is the first frame on the line."""
    served.device("stage/2").command_inout("Refresh")
    assert wait_for(lambda: served.sent != [])
    assert served.sent == [frame(2, 60, 0)]


# ----------------------------------------------------------- coordinates

# (operation, (Offset, Sign, Step_per_unit), the stage's steps before, the
# user value) -> the frame on the wire, then Position, DialPosition, Steps.
@pytest.mark.parametrize("operation, chosen, before, value, sent, position, dial, steps", [
    ("Position", (0, 1, 1), 0, 12.7, frame(1, 20, 13), 13, 13, 13),
    ("Position", (0, 1, 1), 0, 12.5, frame(1, 20, 13), 13, 13, 13),            # a tie, away from zero
    ("Position", (0, 1, 1), 0, -12.5, frame(1, 20, -13), -13, -13, -13),
    ("Position", (0, 1, 1), 0, -12.25, frame(1, 20, -12), -12, -12, -12),
    ("Position", (0, 1, 400), 0, 1.25, frame(1, 20, 500), 1.25, 1.25, 500),
    ("Position", (1.5, 1, 4), 0, 10.125, frame(1, 20, 35), 10.25, 8.75, 35),   # step 34.5
    ("Position", (1.5, -1, 4), 0, 10.125, frame(1, 20, -35), 10.25, -8.75, -35),
    ("Position", (0, 1, -2), 0, 3, frame(1, 20, -6), 3, 3, -6),
    ("Position", (10, -1, 0.5), 0, 4, frame(1, 20, 3), 4, 6, 3),
    ("Position", (0, 1, 0.5), 0, 5, frame(1, 20, 3), 6, 6, 3),                 # step 2.5
    ("Position", (0, 1, 1), 0, 2147483647.4, frame(1, 20, 2147483647), 2147483647, 2147483647, 2147483647),
    ("Position", (0, 1, 1), 0, -2147483648.4, frame(1, 20, -2147483648), -2147483648, -2147483648, -2147483648),
    # The target is the shown Position plus the distance; the frame moves by steps.
    ("MoveRelative", (0, 1, 1), 100, -40, frame(1, 21, -40), 60, 60, 60),
    ("MoveRelative", (1.5, -1, 4), 100, 1, frame(1, 21, -4), -22.5, 24, 96),
    ("MoveRelative", (0, 1, 4), 0, 0.3, frame(1, 21, 1), 0.25, 0.25, 1),       # step 1.2
    ("MoveRelative", (0, 1, 4), 1, 0.125, frame(1, 21, 1), 0.5, 0.5, 2),       # step 1.5
    # The register is set so that Position reads the value; Offset stays.
    ("DefinePosition", (1.5, -1, 4), 100, 7, frame(1, 45, -22), 7, -5.5, -22),
    ("DefinePosition", (0, 1, 400), 100, 2.5, frame(1, 45, 1000), 2.5, 2.5, 1000),
    ("DefinePosition", (0.25, 1, 2), 100, 1, frame(1, 45, 2), 1.25, 1, 2),     # step 1.5
])
def test_a_user_value_goes_to_the_wire_as_its_nearest_step(serve, operation, chosen, before, value, sent, position,
                                                           dial, steps):
    served = serve("--position", f"1={before}")
    stage = served.device("stage/1")
    set_coordinates(stage, *chosen)
    assert served.sent == []  # coordinates send nothing
    if operation == "Position":
        stage.write_attribute("Position", value)
    else:
        stage.command_inout(operation, float(value))
    assert wait_for(lambda: idle(stage) and len(served.sent) == 2)
    assert served.sent == [sent, frame(1, 60, 0)]
    assert shown(stage) == (position, dial, steps)
    assert coordinates(stage) == chosen
    assert stage.state() == ON


@pytest.mark.parametrize("operation, step_per_unit, before, value", [
    ("Position", 1, 0, 2147483648.0),
    ("Position", 1, 0, 2147483647.5),      # a tie, away from zero: step 2147483648
    ("Position", 1, 0, -2147483648.5),
    ("Position", 1e6, 0, 3000.0),
    ("Position", 1, 0, 1e300),
    ("MoveRelative", 1, 2147483000, 1000.0),
    ("MoveRelative", 1000, 0, -2147484.0),
    ("DefinePosition", 1e6, 0, -3000.0),
])
def test_a_step_beyond_32_bits_is_refused_before_the_line(serve, operation, step_per_unit, before, value):
    served = serve("--position", f"1={before}")
    stage = served.device("stage/1")
    set_coordinates(stage, step_per_unit=step_per_unit)
    with pytest.raises(tango.DevFailed) as refused:
        if operation == "Position":
            stage.write_attribute("Position", value)
        else:
            stage.command_inout(operation, value)
    assert refused.value.args[0].reason == "PELTA_OutOfLimits"
    assert "beyond the frame's 32 bits" in refused.value.args[0].desc
    assert stage.state() == ON
    assert stage.read_attribute("Steps").value == before
    assert_nothing_sent(served)


def test_a_relative_move_to_a_step_within_32_bits_arrives_from_afar(serve):
    served = serve("--position", "1=-2000000000")
    stage = served.device("stage/1")
    stage.command_inout("MoveRelative", 4e9)
    assert wait_for(lambda: idle(stage))
    assert stage.state() == ON, stage.status()
    assert served.sent[-1:] == [frame(1, 60, 0)] and stage.read_attribute("Steps").value == 2000000000


@pytest.mark.parametrize("attribute, value, reason", [
    ("Sign", 0, "Sign is 1 or -1, not 0"),
    ("Sign", 2, "Sign is 1 or -1, not 2"),
    ("Sign", -2, "Sign is 1 or -1, not -2"),
    ("Step_per_unit", 0.0, "Step_per_unit must not be 0"),
    ("Step_per_unit", math.nan, "NaN or INF"),
    ("Step_per_unit", math.inf, "NaN or INF"),
    ("Step_per_unit", -math.inf, "NaN or INF"),
    ("Offset", math.nan, "NaN or INF"),
    ("Offset", math.inf, "NaN or INF"),
])
def test_a_value_that_is_no_coordinate_is_refused(serve, attribute, value, reason):
    served = serve("--position", "1=100")
    stage = served.device("stage/1")
    set_coordinates(stage, 1.5, -1, 4)
    with pytest.raises(tango.DevFailed) as refused:
        stage.write_attribute(attribute, value)
    assert reason in refused.value.args[0].desc
    assert coordinates(stage) == (1.5, -1, 4)
    assert shown(stage) == (-23.5, 25, 100)
    with open(os.path.join(served.folder, SETTINGS)) as kept:
        assert "stage 1 sign -1\n" in kept.read()
    assert_nothing_sent(served)


# Each change from steps 100 with the defaults: Position and DialPosition
# read the new values at once, their events follow, and nothing goes out.
@pytest.mark.parametrize("writes, position, dial", [
    ([("Offset", 2.5)], 102.5, 100),
    ([("Sign", -1)], -100, 100),
    ([("Step_per_unit", 4.0)], 25, 25),
    ([("Step_per_unit", -8.0), ("Sign", -1), ("Offset", 1.5)], 14, -12.5),
    ([("Step_per_unit", 400.0), ("Offset", 0.125), ("Step_per_unit", 1600.0)], 0.1875, 0.0625),  # below 1
])
def test_new_coordinates_show_at_once_with_their_events_and_no_frame(serve, writes, position, dial):
    served = serve("--position", "1=100")
    stage = served.device("stage/1")
    events = {name: Events(stage, name) for name in SHOWN}
    assert wait_for(lambda: all(each.seen() for each in events.values()))
    for attribute, value in writes:
        stage.write_attribute(attribute, value)
    assert shown(stage) == (position, dial, 100)
    assert wait_for(lambda: events["Position"].pushed()[-1:] == [position]
                    and events["DialPosition"].pushed()[-1:] == [dial], seconds=2)
    assert events["Steps"].pushed() == [100]
    assert served.sent == []
    for each in events.values():
        each.close()


def test_position_dial_and_steps_are_invalid_unknown_and_changing_busy(serve):
    served = serve("--late", "1=0.3", "--errors", "2")
    stage, unknown = served.device("stage/1"), served.device("stage/2")
    set_coordinates(stage, 1, 1, 2)
    assert [unknown.read_attribute(name).quality for name in SHOWN] == [INVALID] * 3
    stage.write_attribute("Position", 26)
    assert stage.state() == MOVING
    assert [stage.read_attribute(name).quality for name in SHOWN] == [CHANGING] * 3
    assert wait_for(lambda: idle(stage))
    assert [stage.read_attribute(name).quality for name in SHOWN] == [VALID] * 3
    assert shown(stage) == (26, 25, 50)


# ---------------------------------------------------------------- limits

# (Offset, Sign, Step_per_unit), --limits in steps, the client's range in
# user units -> the range read back in user units, and the steps of a move
# to each of its ends.
@pytest.mark.parametrize("chosen, given, asked, in_force, ends", [
    ((0, 1, 1), "-100:100", None, ("-100", "100"), (-100, 100)),
    ((1.5, -1, 4), "-100:100", None, ("-23.5", "26.5"), (100, -100)),
    ((1.5, -1, 4), "-100:100", ("-10", "100"), ("-10", "26.5"), (46, -100)),      # --limits narrows
    ((0, 1, 400), None, ("-1", "2"), ("-1", "2"), (-400, 800)),
    ((0, -1, 400), None, ("-1", "2"), ("-1", "2"), (400, -800)),                  # the sign flips no bound
    ((0, -1, 400), "-1000:1000", ("-1", "5"), ("-1", "2.5"), (400, -1000)),
    ((10, 1, -2), "-100:100", None, ("-40", "60"), (100, -100)),
])
def test_the_range_in_force_reads_back_in_user_units_and_holds(serve, chosen, given, asked, in_force, ends):
    served = serve(server_options=["--limits", f"1={given}"] if given else [])
    stage = served.device("stage/1")
    set_coordinates(stage, *chosen)
    if asked:
        set_range(stage, *asked)
    assert position_range(stage) == in_force
    step = 1 / abs(chosen[2])
    low, high = (float(bound) for bound in in_force)
    for beyond in (low - step, high + step):
        with pytest.raises(tango.DevFailed, match="may not go to"):
            stage.write_attribute("Position", beyond)
        with pytest.raises(tango.DevFailed, match="may not be called"):
            stage.command_inout("DefinePosition", beyond)
        with pytest.raises(tango.DevFailed, match="may not move by"):
            stage.command_inout("MoveRelative", beyond - stage.read_attribute("Position").value)
    assert_nothing_sent(served)
    for bound in (low, high):
        stage.write_attribute("Position", bound)
        assert wait_for(lambda: idle(stage) and stage.read_attribute("Position").value == bound)
    assert served.sent[1:] == [frame(1, 20, ends[0]), frame(1, 60, 0), frame(1, 20, ends[1]), frame(1, 60, 0)]


# Stage 1 at step 0 (Position 1.5) in Offset 1.5, Sign -1, Step_per_unit 4,
# with --limits 1=-100:100 and a client's max_value 20: the range in force is
# -23.5 to 20, step 100 to step -74. Every path that moves a stage or sets
# its position is held to both, each in the units it speaks; what is let
# through goes out, each stage it moved or set asked where it is.
THREE = "{}\n0\n0\n"
ASKED = [frame(1, 60, 0)]
EVERY_STAGE_ASKED = [frame(n, 60, 0) for n in (1, 2, 3)]


@pytest.mark.parametrize("path, argument, refused, sent", [
    ("Position", 20.25, "its maximum is 20 (Position's max_value)", None),
    ("Position", -23.75, "its maximum is step 100 (--limits)", None),
    ("Position", 20.0, None, [frame(1, 20, -74)] + ASKED),
    ("MoveRelative", 18.75, "its maximum is 20 (Position's max_value)", None),
    ("MoveRelative", -25.25, "its maximum is step 100 (--limits)", None),
    ("MoveRelative", 18.5, None, [frame(1, 21, -74)] + ASKED),
    ("DefinePosition", 20.25, "its maximum is 20 (Position's max_value)", None),
    ("DefinePosition", -23.75, "its maximum is step 100 (--limits)", None),
    ("DefinePosition", 20.0, None, [frame(1, 45, -74)] + ASKED),
    ("RecallPositions", THREE.format(-75), "its maximum is 20 (Position's max_value)", None),
    ("RecallPositions", THREE.format(101), "its maximum is step 100 (--limits)", None),
    ("RecallPositions", THREE.format(-74), None,
     [frame(1, 20, -74), frame(2, 20, 0), frame(3, 20, 0)] + EVERY_STAGE_ASKED),
    ("IndexPositions", THREE.format(-75), "its maximum is 20 (Position's max_value)", None),
    ("IndexPositions", THREE.format(101), "its maximum is step 100 (--limits)", None),
    ("IndexPositions", THREE.format(-74), None,
     [frame(1, 45, -74), frame(2, 45, 0), frame(3, 45, 0)] + EVERY_STAGE_ASKED),
    ("Command", [1, 20, -75], "its maximum is 20 (Position's max_value)", None),
    ("Command", [1, 20, 101], "its maximum is step 100 (--limits)", None),
    ("Command", [1, 20, -74], None, [frame(1, 20, -74)] + ASKED),
    ("Command", [1, 21, -75], "its maximum is 20 (Position's max_value)", None),
    ("Command", [1, 21, 101], "its maximum is step 100 (--limits)", None),
    ("Command", [1, 21, -74], None, [frame(1, 21, -74)] + ASKED),
    ("Command", [1, 45, -75], "its maximum is 20 (Position's max_value)", None),
    ("Command", [1, 45, -74], None, [frame(1, 45, -74)] + ASKED),
    ("Command", [0, 20, -75], "its maximum is 20 (Position's max_value)", None),   # every stage
    ("Command", [0, 45, 101], "its maximum is step 100 (--limits)", None),
])
def test_every_path_is_held_to_the_limits_in_force(serve, path, argument, refused, sent):
    served = serve(server_options=["--limits", "1=-100:100"])
    stage, chain = served.device("stage/1"), served.device("chain/1")
    set_coordinates(stage, 1.5, -1, 4)
    set_range(stage, "Not specified", "20")
    assert position_range(stage) == ("-23.5", "20")
    if path in ("RecallPositions", "IndexPositions"):
        os.makedirs(served.folder, exist_ok=True)
        with open(os.path.join(served.folder, "p.txt"), "w") as positions:
            positions.write(argument)

    def act():
        if path == "Position":
            stage.write_attribute("Position", argument)
        elif path in ("MoveRelative", "DefinePosition"):
            stage.command_inout(path, argument)
        else:
            chain.command_inout(path, "p.txt" if path != "Command" else argument)

    if refused:
        with pytest.raises(tango.DevFailed) as refusal:
            act()
        assert refused in refusal.value.args[0].desc
        assert stage.state() == ON and chain.state() == ON
        assert_nothing_sent(served)
        return
    act()
    assert wait_for(lambda: len(served.sent) == len(sent) and idle(stage) and chain.state() == ON)
    assert served.sent == sent
    assert stage.read_attribute("Position").value == 20


def test_a_client_that_sets_one_bound_leaves_the_other_to_the_limits(serve):
    served = serve(server_options=["--limits", "1=-100:100"])
    stage = served.device("stage/1")
    config = stage.get_attribute_config("Position")
    config.min_value = "-50"  # max_value goes back as read: the range in force
    stage.set_attribute_config(config)
    assert position_range(stage) == ("-50", "100")
    # Both bounds are kept in steps: new coordinates move both in user units.
    stage.write_attribute("Offset", 10.0)
    assert position_range(stage) == ("-40", "110")


# Moves queued before new coordinates go where they were asked, in the
# coordinates they were asked in; Position then reads the target in the new.
def test_queued_moves_keep_the_coordinates_they_were_asked_in(serve):
    served = serve("--late", "1=0.5")
    stage = served.device("stage/1")
    stage.command_inout("Refresh")  # on the line for half a second
    stage.write_attribute("Position", 10)
    stage.command_inout("MoveRelative", 5)
    stage.write_attribute("Step_per_unit", 2.0)
    assert wait_for(lambda: idle(stage) and stage.read_attribute("Steps").value == 15, seconds=10)
    assert served.sent == [frame(1, 60, 0), frame(1, 20, 10), frame(1, 60, 0), frame(1, 21, 5), frame(1, 60, 0)]
    assert stage.read_attribute("Position").value == 7.5


# A client's range is kept in the stage's own steps, as a motor keeps its
# dial limits: new coordinates move its user values with it, its minimum
# the smaller; what reads back is accepted when sent back.
def test_a_clients_range_follows_the_coordinates_and_reads_back_as_it_holds(serve):
    served = serve(server_options=["--limits", "1=-10000:40000"])
    stage = served.device("stage/1")
    stage.write_attribute("Step_per_unit", 1000.0)
    set_range(stage, "0", "25")  # steps 0 to 25000
    assert position_range(stage) == ("0", "25")
    for writes, in_force in (
            ([("Offset", 100.0)], ("100", "125")),
            ([("Sign", -1)], ("75", "100")),                 # the bounds swap: the minimum stays the smaller
            ([("Step_per_unit", 2000.0)], ("87.5", "100")),  # the same steps, at other user values
            ([("Sign", 1), ("Step_per_unit", 1000.0), ("Offset", 0.0)], ("0", "25"))):
        for name, value in writes:
            stage.write_attribute(name, value)
        assert position_range(stage) == in_force
        config = stage.get_attribute_config("Position")
        config.unit = "mm"  # what a GUI sends back with one change of its own
        stage.set_attribute_config(config)
        assert position_range(stage) == in_force
    stage.write_attribute("Offset", 100.0)
    stage.write_attribute("Position", 100.5)  # step 500: within
    assert wait_for(lambda: idle(stage) and stage.read_attribute("Steps").value == 500)
    for beyond in (99.999, 125.001):
        with pytest.raises(tango.DevFailed, match="may not go to"):
            stage.write_attribute("Position", beyond)
    assert served.sent == [frame(1, 20, 500), frame(1, 60, 0)]


# A target is checked in steps, rounded to its own step, against the bound's
# own step: no slack beyond it, however large the numbers in user units.
def test_a_target_is_held_to_its_bounds_step_with_no_slack(serve):
    served = serve()
    stage = served.device("stage/1")
    set_coordinates(stage, 1e6, 1, 1e6)
    set_range(stage, "Not specified", "1000000")  # step 0, where the stage stands
    with pytest.raises(tango.DevFailed, match=r"its maximum is 1000000 \(Position's max_value\)"):
        stage.command_inout("MoveRelative", 0.0009)  # step 900
    with pytest.raises(tango.DevFailed, match="may not go to"):
        stage.write_attribute("Position", 1000000.000001)  # step 1
    stage.write_attribute("Position", 999999.9999996)  # step -0.4: step 0, the bound's own
    assert wait_for(lambda: idle(stage) and len(served.sent) == 2)
    assert served.sent == [frame(1, 20, 0), frame(1, 60, 0)]


# Coordinates with which Position, its dial or a limit would be no finite
# number at some step are refused when written, as at the next start.
@pytest.mark.parametrize("name, value, refusal", [
    ("Step_per_unit", 5e-324, "Step_per_unit 4.940656458e-324 is refused: with it, Position would be no finite number"),
    ("Step_per_unit", 1e-300, "Step_per_unit 1e-300 is refused: with it, Position would be no finite number"),
])
def test_coordinates_that_leave_position_no_finite_number_are_refused(serve, name, value, refusal):
    served = serve()
    stage = served.device("stage/1")
    with pytest.raises(tango.DevFailed) as refused:
        stage.write_attribute(name, value)
    assert refused.value.args[0].reason == "PELTA_BadArgument"
    assert refused.value.args[0].desc.startswith(refusal)
    assert coordinates(stage) == (0, 1, 1)
    assert shown(stage) == (0, 0, 0)


# A setting that cannot be kept (a full disk) is refused, and not applied.
def test_a_setting_that_cannot_be_kept_is_not_applied(serve, small_disk):
    served = serve(files=str(small_disk.path))
    stage = served.device("stage/1")
    small_disk.fill()
    with pytest.raises(tango.DevFailed) as refused:
        stage.write_attribute("Offset", 7.0)
    assert refused.value.args[0].reason == "PELTA_SettingNotKept"
    assert "No space left on device" in refused.value.args[0].desc
    assert coordinates(stage) == (0, 1, 1) and shown(stage) == (0, 0, 0)
    before = stage.get_attribute_config("Position")
    with pytest.raises(tango.DevFailed, match="No space left on device"):
        set_range(stage, "-5", "5")
    after = stage.get_attribute_config("Position")
    assert (after.min_value, after.max_value) == (before.min_value, before.max_value)
    stage.write_attribute("Position", 9)  # no range holds it
    assert wait_for(lambda: idle(stage) and shown(stage)[2] == 9)


# ------------------------------------------------------------ set points

class SetPoints:
    """(value, set point) of each change event of Position, as a GUI's write field gets them."""

    def __init__(self, stage):
        self._stage, self.seen = stage, []
        self._id = stage.subscribe_event("Position", tango.EventType.CHANGE_EVENT, self._push)

    def _push(self, event):
        if not event.err:
            self.seen.append((event.attr_value.value, event.attr_value.w_value))

    def close(self):
        self._stage.unsubscribe_event(self._id)


# From step 40: what a client does, then Position and its set point, as
# read and as pushed.
@pytest.mark.parametrize("chain_options, actions, position", [
    ([], [], 40),                                                        # at start
    ([], [("Step_per_unit", 4.0), ("Position", 12.1)], 12),             # the nearest step, not the target
    (["--late", "1=0.3"], [("Position", 10), ("Position", 20), ("Stop",)], 10),  # a dropped target
    (["--range", "1=0:100"], [("Position", 500)], 40),                  # refused by the stage
    ([], [("Position", 3e9, "refused")], 40),                           # refused by the server
    ([], [("Offset", 2.5)], 42.5),
    ([], [("Sign", -1)], -40),
    ([], [("Step_per_unit", 8.0)], 5),
])
def test_the_set_point_is_the_position_shown(serve, chain_options, actions, position):
    served = serve("--position", "1=40", *chain_options)
    stage = served.device("stage/1")
    pushed = SetPoints(stage)
    for action in actions:
        if action[0] == "Stop":
            stage.command_inout("Stop")
        elif action[-1] == "refused":
            with pytest.raises(tango.DevFailed):
                stage.write_attribute(action[0], action[1])
        else:
            stage.write_attribute(*action)
    assert wait_for(lambda: idle(stage) and stage.read_attribute("Position").value == position)
    read = stage.read_attribute("Position")
    assert (read.value, read.w_value) == (position, position)
    assert wait_for(lambda: pushed.seen[-1:] == [(position, position)], seconds=2), pushed.seen
    pushed.close()


# A stage may stand beyond the range in force (a client narrowed it, or the
# stage was there before the server started), or at a bound that its step
# reaches only within rounding: its Position reads all the same.
@pytest.mark.parametrize("chain_options, given, chosen, asked, target, position", [
    (["--position", "1=100"], None, (0, 1, 1), ("Not specified", "50"), None, 100),
    (["--position", "1=500"], "1=-100:100", (0, 1, 1), None, None, 500),
    ([], None, (0.2, 1, 10), ("Not specified", "0.3"), 0.3, 0.1 + 0.2),   # step 1: 0.30000000000000004
    ([], "1=0:100", (0, 1, 3), None, 33.33333333, 100 / 3),               # max_value reads 33.33333333
])
def test_position_reads_wherever_the_stage_stands(serve, chain_options, given, chosen, asked, target, position):
    served = serve(*chain_options, server_options=["--limits", given] if given else [])
    stage = served.device("stage/1")
    set_coordinates(stage, *chosen)
    if asked:
        set_range(stage, *asked)
    if target is not None:
        stage.write_attribute("Position", target)
        assert wait_for(lambda: idle(stage) and len(served.sent) == 2)
    read = stage.read_attribute("Position")
    assert (read.value, read.w_value, read.quality) == (position, position, VALID)


# -------------------------------------------------------------- settings

def choose_settings(stage):
    set_coordinates(stage, 5, -1, 2)
    config = stage.get_attribute_config("Position")
    config.unit, config.format, config.label, config.min_value, config.max_value = "mm", "%.2f", "Theta", "-100", "20"
    stage.set_attribute_config(config)
    config = stage.get_attribute_config("DialPosition")
    config.unit, config.format, config.label = "mm", "%.3f", "Theta dial"
    stage.set_attribute_config(config)


def settings(stage):
    looks = [stage.get_attribute_config(name) for name in ("Position", "DialPosition")]
    return (coordinates(stage), [(look.unit, look.format, look.label, look.min_value, look.max_value)
                                 for look in looks])


CHOSEN = ((5, -1, 2), [("mm", "%.2f", "Theta", "-100", "20"),
                       ("mm", "%.3f", "Theta dial", "Not specified", "Not specified")])
DEFAULTS = ((0, 1, 1), [("", "%.4f", "Stage 1 position", "Not specified", "Not specified"),
                        ("", "%.4f", "Stage 1 dial position", "Not specified", "Not specified")])


@pytest.mark.parametrize("how", ["Init", "RestartServer", "a new process"])
def test_settings_stick_across_init_restart_server_and_a_new_process(serve, how):
    served = serve("--position", "1=100")
    stage = served.device("stage/1")
    assert settings(stage) == DEFAULTS  # no file yet: the defaults
    choose_settings(stage)
    assert settings(stage) == CHOSEN
    assert sorted(os.listdir(served.folder)) == [SETTINGS]
    assert stat.S_IMODE(os.stat(os.path.join(served.folder, SETTINGS)).st_mode) == 0o660
    if how == "Init":
        stage.command_inout("Init")
    elif how == "RestartServer":
        # Steps' label is none of the kept settings: the devices made anew show Tango's own.
        marker = stage.get_attribute_config("Steps")
        marker.label = "before the restart"
        stage.set_attribute_config(marker)
        served.device_by_name("dserver/pelta-tango/pelta").command_inout("RestartServer")
        assert wait_for(lambda: _answers(lambda: served.device("stage/1").get_attribute_config("Steps").label
                                         == "Steps"))
    else:
        assert served.stop()[0] == 0
        served = serve("--position", "1=100")  # the same files folder
    stage = served.device("stage/1")
    assert wait_for(lambda: stage.read_attribute("Position").quality == VALID)
    assert settings(stage) == CHOSEN
    read = stage.read_attribute("Position")
    assert (read.value, read.w_value) == (-45, -45)  # -(100 / 2) + 5, with no target pending
    assert stage.read_attribute("DialPosition").value == 50
    stage.write_attribute("Position", 0.0)  # step -(0 - 5) x 2
    assert wait_for(lambda: idle(stage) and stage.read_attribute("Position").value == 0)
    assert [data for data in served.sent if data[1] != 60] == [frame(1, 20, 10)]


def _answers(check):
    """The check, or False while the device cannot be reached."""
    try:
        return check()
    except tango.DevFailed:
        return False


# The start says where the position files and settings are, and that no
# settings file was found there: no setting is forgotten in silence.
def test_the_start_names_its_folder_and_a_missing_settings_file(tmp_path, omni_folder):
    folder = tmp_path / "state"
    server, _ = pelta_vchain.start_server([SERVER, "--stages", "1", "--port", "0", "--files", folder], "--stages", "1",
                                          trace=tmp_path / "trace.tsv", cwd=tmp_path, stderr=subprocess.PIPE,
                                          env=dict(os.environ, ORBunixTransportDirectory=omni_folder))
    pelta_vchain.stop_server(server)
    assert server.stderr.read().splitlines()[:2] == [
        f"pelta-tango: position files and the stages' settings in {folder}",
        f"pelta-tango: no settings file {folder}/{SETTINGS} yet: every stage starts with the default settings"]
    assert not folder.exists()  # made when a save or a setting needs it


def _folder_in_its_place(path, outside):
    path.mkdir()


def _fifo_in_its_place(path, outside):
    os.mkfifo(path)  # a start that opened it blocking would hang here


def _link_to_a_file_outside(path, outside):
    outside.write_text("stage 1 offset 7\n")
    path.symlink_to(outside)


def _hard_link_of_a_file_outside(path, outside):
    outside.write_text("stage 1 offset 7\n")
    os.link(outside, path)


def _too_long(path, outside):
    path.write_text("# " + "x" * (1 << 20) + "\n")


@pytest.mark.parametrize("text, damage", [
    ("stage 1 sign 0\n", "is damaged: line 1 holds a sign that is not 1 or -1"),
    ("stage 1 offset 1\nstage 1 steps_per_unit 0\n", "line 2 holds a Step_per_unit that is no finite number but 0"),
    ("stage 1 offset nan\n", "line 1 holds an offset that is no finite number"),
    ("stage 1 position.unit mm\n", "line 1 holds a position.unit that is no quoted text"),
    ("stage 1 position.max_value ten\n", "line 1 holds a position.max_value that is no finite number"),
    ("stage 1 limits.min_step 1.5\n", "line 1 holds a limits.min_step that is no whole number of steps"),
    ("stage 256 offset 1\n", "line 1 is no setting of a stage"),
    ("# a comment\nstage 1 speed 3\n", "line 2 names no setting: speed"),
    ("\x00\x01\x02", "line 1 is no setting of a stage"),
    # What a write refuses, a start refuses too: Position would be no finite number.
    ("stage 1 steps_per_unit 1e-300\n", "stage 1 holds coordinates that are refused: Step_per_unit 1e-300 is refused"),
    (_folder_in_its_place, "is refused: Refused '.pelta-tango.settings': it is not a regular file"),
    (_fifo_in_its_place, "is refused: Refused '.pelta-tango.settings': it is not a regular file"),
    (_link_to_a_file_outside, "it is, or lies behind, a symbolic link"),
    (_hard_link_of_a_file_outside, "it has other hard links, which may lie outside the folder"),
    (_too_long, "is refused: it is longer than 1048576 bytes"),
])
def test_a_damaged_or_unsafe_settings_file_is_refused_at_start(tmp_path, omni_folder, text, damage):
    folder = tmp_path / "files"
    folder.mkdir()
    path = folder / SETTINGS
    if callable(text):
        text(path, tmp_path / "outside.txt")
    else:
        path.write_text(text)
    ended = pelta_vchain.run([SERVER, "--stages", "1", "--port", "0", "--files", folder], "--stages", "1",
                             trace=tmp_path / "trace.tsv", capture_output=True, text=True, timeout=30, cwd=tmp_path,
                             env=dict(os.environ, ORBunixTransportDirectory=omni_folder))
    assert ended.returncode == 1
    assert ended.stdout == ""  # never ready
    named = f"pelta-tango: The settings file {path} "
    assert ended.stderr.startswith(named), ended.stderr
    assert damage in ended.stderr
    if not callable(text):
        assert path.read_text() == text  # never replaced by defaults
    assert pelta_vchain.sent_pieces(tmp_path / "trace.tsv") == []
