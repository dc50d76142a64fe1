"""One table of cases, each run against every face of the package: the
same calls give the same results, raise the same exceptions, and put the
same frames on the line, whether the chain is this process's own or a
pelta-tango server's."""

import dataclasses
import os
import subprocess
import sys
from typing import Any, Callable, Dict, List, Optional, Tuple, Type

import pytest

import pelta
from conftest import Frames, as_bytes
from pelta_vchain import frame


@dataclasses.dataclass
class Case:
    what: str
    act: Callable[[Any], Any]
    result: Any = None  # the value the act returns, unless it raises
    raises: Optional[Type[BaseException]] = None
    message: str = ""  # the start of the exception's text, where both faces say the same
    sent: Frames = dataclasses.field(default_factory=list)  # after the act began
    positions: Dict[int, int] = dataclasses.field(default_factory=dict)
    ranges: Dict[int, Tuple[int, int]] = dataclasses.field(default_factory=dict)
    silent: Tuple[int, ...] = ()
    # Set before the act, in this order: step_per_unit, sign, offset, limits.
    coordinates: Dict[str, Any] = dataclasses.field(default_factory=dict)
    stage: int = 1  # whose coordinates
    ask_first: bool = False  # asks the stage once before the act (not among `sent`)
    attributes: Dict[str, Any] = dataclasses.field(default_factory=dict)  # of the exception
    # Set before the act: backlash, retries, deadband, readback_after_move.
    motion: Dict[str, Any] = dataclasses.field(default_factory=dict)
    # The replies a stage gives to the frames of the case, whatever they ask;
    # after how many of them a stage loses its position to 0.
    script: Dict[int, Frames] = dataclasses.field(default_factory=dict)
    reset: Dict[int, int] = dataclasses.field(default_factory=dict)

    def __str__(self) -> str:
        return self.what


def beyond(stage: int, doing: str) -> str:
    return f"Stage {stage} may not {doing}: "


CASES: List[Case] = [
    Case("steps_asks_the_stage", lambda c: c[1].steps, 4242, positions={1: 4242}, sent=[(1, 60, 0)]),
    Case("position_in_user_units", lambda c: c[1].position, 1.5, positions={1: 600},
         coordinates={"step_per_unit": 400}, sent=[(1, 60, 0)]),
    Case("move_to_the_step_nearest", lambda c: c[1].move_to(1.5), 1.5, coordinates={"step_per_unit": 400},
         sent=[(1, 20, 600), (1, 60, 0)]),
    Case("a_tie_goes_away_from_zero", lambda c: c[1].move_to(0.25), 0.5, coordinates={"step_per_unit": 2},
         sent=[(1, 20, 1), (1, 60, 0)]),
    Case("a_negative_tie_too", lambda c: c[1].move_to(-0.25), -0.5, coordinates={"step_per_unit": 2},
         sent=[(1, 20, -1), (1, 60, 0)]),
    Case("sign_and_offset", lambda c: c[1].move_to(7), 7.0, coordinates={"sign": -1, "offset": 10.0},
         sent=[(1, 20, 3), (1, 60, 0)]),
    Case("move_by_from_where_it_said", lambda c: c[1].move_by(0.125), 0.375, positions={1: 100},
         coordinates={"step_per_unit": 400}, ask_first=True, sent=[(1, 21, 50), (1, 60, 0)]),
    Case("home_then_asks", lambda c: c[2].home(), 0.0, positions={2: 77}, sent=[(2, 1, 0), (2, 60, 0)]),
    Case("define_sets_the_register", lambda c: c[1].define(2.5), 2.5, coordinates={"step_per_unit": 2},
         sent=[(1, 45, 5), (1, 60, 0)]),
    Case("beyond_the_limits_sends_nothing", lambda c: c[1].move_to(11), raises=pelta.OutOfLimits,
         message=beyond(1, "go to 11") + "its maximum is 10 (", coordinates={"limits": (0.0, 10.0)}),
    Case("beyond_32_bits_sends_nothing", lambda c: c[1].move_to(2.0**31), raises=pelta.OutOfLimits,
         message=beyond(1, "go to 2147483648") + "its step would lie beyond the frame's 32 bits."),
    Case("define_is_held_to_the_limits", lambda c: c[1].define(-1), raises=pelta.OutOfLimits,
         message=beyond(1, "be called -1") + "its minimum is 0 (", coordinates={"limits": (0.0, 10.0)}),
    Case("limits_are_kept_in_steps", lambda c: (setattr(c[1], "step_per_unit", 2.0), c[1].limits)[1],
         (0.0, 5.0), coordinates={"limits": (0.0, 10.0)}),
    Case("a_refused_move", lambda c: c[1].move_to(500), raises=pelta.Refused,
         message="Requested move of stage 1 is out of range.", ranges={1: (0, 100)}, sent=[(1, 20, 500)],
         attributes={"stage": 1, "command": 20}),
    Case("a_silent_stage", lambda c: c[2].move_to(5), raises=pelta.NoReply, silent=(2,), sent=[(2, 20, 5)],
         attributes={"stage": 2}),
    Case("a_future_of_the_position", lambda c: c[1].move_to(3, wait=False).result(10), 3.0,
         sent=[(1, 20, 3), (1, 60, 0)]),
    Case("a_status_for_bluesky", lambda c: (lambda s: (s.wait(10), s.done, s.success))(c[1].set(4)),
         (None, True, True), sent=[(1, 20, 4), (1, 60, 0)]),
    Case("read_for_bluesky", lambda c: c[3].read()["stage3"]["value"], 0.25, positions={3: 100},
         coordinates={"step_per_unit": 400}, stage=3, sent=[(3, 60, 0)]),
    Case("a_raw_command", lambda c: c.command(2, 60, 0), pelta.Reply(2, 60, 9), positions={2: 9},
         sent=[(2, 60, 0)]),
    Case("a_raw_move_is_held_to_the_limits", lambda c: c.command(1, 20, 11), raises=pelta.OutOfLimits,
         message="Command [1, 20, 11] refused. " + beyond(1, "go to step 11") + "its maximum is 10 (",
         coordinates={"limits": (0.0, 10.0)}),
    # The motor's habits.
    Case("motion_defaults", lambda c: (c[1].backlash, c[1].retries, c[1].deadband, c[1].readback_after_move,
                                       c[1].homed), (0.0, 0, 0.00125, True, False),
         coordinates={"step_per_unit": 400}),
    Case("against_the_backlash_by_way_of_a_pre_leg", lambda c: c[1].move_to(50), 50.0, positions={1: 100},
         ask_first=True, motion={"backlash": 10.0}, sent=[(1, 20, 40), (1, 20, 50), (1, 60, 0)]),
    Case("the_backlashs_own_way_goes_straight", lambda c: c[1].move_to(50), 50.0, ask_first=True,
         motion={"backlash": 10.0}, sent=[(1, 20, 50), (1, 60, 0)]),
    Case("the_backlash_turned_by_the_coordinates", lambda c: c[1].move_by(-1), -3.0, positions={1: 400},
         ask_first=True, coordinates={"step_per_unit": -200}, motion={"backlash": 0.5},
         sent=[(1, 21, 300), (1, 21, -100), (1, 60, 0)]),
    Case("a_pre_leg_beyond_the_limits_sends_nothing", lambda c: c[1].move_to(5), raises=pelta.OutOfLimits,
         message=beyond(1, "go to 5 by way of -5 (Backlash 10)") + "its minimum is 0 (", positions={1: 50},
         ask_first=True, coordinates={"limits": (0.0, 100.0)}, motion={"backlash": 10.0}),
    Case("retried_then_not_reached", lambda c: c[1].move_to(100), raises=pelta.NotReached,
         message="Stage 1 stands at 90, not at its target 100 (Deadband 0.5), after 3 tries (Retries 2): check the "
                 "stage, then move it again.", motion={"retries": 2},
         script={1: [(1, 20, 100), (1, 60, 90)] * 3}, sent=[(1, 20, 100), (1, 60, 0)] * 3,
         attributes={"stage": 1, "target": 100.0, "position": 90.0}),
    Case("a_retry_reaches_it", lambda c: c[1].move_to(100), 100.0, motion={"retries": 2, "deadband": 1.0},
         script={1: [(1, 20, 100), (1, 60, 98), (1, 20, 100), (1, 60, 100)]}, sent=[(1, 20, 100), (1, 60, 0)] * 2),
    Case("the_echo_as_the_position", lambda c: c[1].move_to(100), 100.0, motion={"readback_after_move": False},
         sent=[(1, 20, 100)]),
    Case("no_echo_no_trust", lambda c: c[1].move_to(100), 100.0, motion={"readback_after_move": False},
         script={1: [(1, 20, 99)]}, sent=[(1, 20, 100), (1, 60, 0)]),
    Case("homed_once_home_succeeded", lambda c: (c[2].homed, c[2].home(), c[2].homed), (False, 0.0, True),
         positions={2: 77}, sent=[(2, 1, 0), (2, 60, 0)]),
    Case("define_leaves_it_not_homed", lambda c: (c[1].home(), c[1].define(5), c[1].homed), (0.0, 5.0, False),
         sent=[(1, 1, 0), (1, 60, 0), (1, 45, 5), (1, 60, 0)]),
    Case("a_lost_position_leaves_it_not_homed",
         lambda c: (c[1].home(), c[1].move_to(100), c[1].homed, c[1].steps, c[1].homed), (0.0, 100.0, True, 0, False),
         reset={1: 4}, sent=[(1, 1, 0), (1, 60, 0), (1, 20, 100), (1, 60, 0), (1, 60, 0)]),
    Case("set_user_position_sends_nothing", lambda c: (c[1].set_user_position(60), c[1].offset, c[1].position),
         (10.0, 10.0, 60.0), positions={1: 100}, ask_first=True, coordinates={"step_per_unit": 2},
         sent=[(1, 60, 0)]),
    Case("a_refused_retries", lambda c: setattr(c[1], "retries", 11), raises=ValueError,
         message="Retries is a whole number from 0 to 10, not 11"),
]


@pytest.fixture(params=["local", "tango"])
def face(request: pytest.FixtureRequest, local_chain: Callable[..., pelta.VirtualChain],
         tango_chain: Any) -> Callable[..., Any]:
    """face(case) -> (chain, frames sent so far): the case's chain on this
    process's own port, or through a pelta-tango that serves it."""

    def start(case: Case) -> Tuple[Any, Callable[[], List[bytes]]]:
        if request.param == "local":
            script = {stage: [frame(*reply) for reply in replies] for stage, replies in case.script.items()}
            chain = local_chain(3, positions=case.positions, ranges=case.ranges, silent=case.silent, script=script,
                                reset=case.reset)
            return chain, chain.sent
        # The server asks every stage once as it starts: that question is
        # heard, and answered, before the case's frames.
        script = {stage: [frame(stage, 60, case.positions.get(stage, 0)).hex()] +
                  [frame(*reply).hex() for reply in replies] for stage, replies in case.script.items()}
        reset = {stage: count + 1 for stage, count in case.reset.items()}
        served = tango_chain(3, positions=case.positions, ranges=case.ranges, silent=case.silent, script=script,
                             reset=reset)
        return served, tango_chain.sent

    return start


@pytest.mark.parametrize("case", CASES, ids=str)
def test_a_case_is_the_same_on_every_face(face: Callable[..., Any], case: Case) -> None:
    chain, sent = face(case)
    stage = chain[case.stage]
    for name in ("step_per_unit", "sign", "offset", "limits"):
        if name in case.coordinates:
            setattr(stage, name, case.coordinates[name])
    for name, value in case.motion.items():
        setattr(stage, name, value)
    if case.ask_first:
        chain[case.stage].steps
    before = len(sent())
    if case.raises:
        with pytest.raises(case.raises) as raised:
            case.act(chain)
        assert str(raised.value).startswith(case.message)
        for name, value in case.attributes.items():
            assert getattr(raised.value, name) == value
    else:
        assert case.act(chain) == case.result
    assert sent()[before:] == as_bytes(case.sent)


def test_the_shell_command_on_every_face(face: Callable[..., Any], tmp_path: Any) -> None:
    chain, sent = face(Case("shell", lambda c: None, positions={1: 42}))
    where = (["--device", chain.device] if isinstance(chain, pelta.Chain) else ["--tango", chain.name])
    chain.close()  # the port, or the server, for the command's own chain

    def run(*arguments: str) -> "subprocess.CompletedProcess[str]":
        return subprocess.run([sys.executable, "-m", "pelta", *where, "--timeout", "5", *arguments],
                              capture_output=True, text=True, timeout=60, env=dict(os.environ))

    status = run("status", "1")
    assert (status.returncode, status.stdout, status.stderr) == (0, "stage 1: 42 (step 42)\n", "")
    moved = run("move", "1", "7")
    assert (moved.returncode, moved.stdout, moved.stderr) == (0, "stage 1: 7\n", "")
    assert run("nonsense").returncode == 2
