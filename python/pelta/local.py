"""A chain on this machine's serial port, through the package's own line.

The port is held alone for the chain's life, as ``pelta-tango`` holds it;
every operation is judged by the server's own rules (coordinates, limits,
the strict exchange with the replies a stage still owes) and runs on the
calling thread, without the interpreter lock while it waits. Calls from
several threads take turns.
"""

import concurrent.futures
import errno as errnos
import logging
import os
import re
import threading
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import _line
from . import frames
from .errors import Cancelled, NoReply, NotReached, OutOfLimits, PortBusy, PortError, PositionFileError, Refused
from .faces import ChainFace, Limits, Number, Reply, Stage

log = logging.getLogger("pelta")

#: The device the stages hang on, unless a chain is given another.
DEFAULT_DEVICE = "/dev/ttyS0"

# The module's and the server's words, letter for letter.
NO_REPLY = "Requested actuator did not reply"
MOVE_OUT_OF_RANGE = "Requested move of stage {} is out of range."
SETTING_OUT_OF_RANGE = "Requested position setting of stage {} is out of range."
HOME_REFUSED = "Stage {} refused to home."
POSITION_REFUSED = "Stage {} answered Return Current Position with an Error reply."
CANCELLED = "The operation was cancelled; a frame already sent stays sent."

# At 9600 baud a reply takes 6.25 ms on the line, the stages' turnaround on top.
REPLY_TIME_PER_STAGE_MS = 15

_DONE, _NO_PORT, _STOPPED = 0, 1, 2
_NONE, _ERROR, _ANSWER = 0, 1, 2


def _seconds_text(seconds: float) -> str:
    return f"{seconds:g} s"


class Chain(ChainFace):
    """A chain of stages on a serial port of this machine.

    ``Chain(device="/dev/ttyS0", timeout=10.0)`` opens and sets up the port
    (9600 baud, 8N1, raw) and holds it alone until :meth:`close`: another
    process that tries to gets :class:`pelta.PortBusy` naming this one.
    `timeout` is how long a stage is given to answer, in seconds. A context
    manager::

        with pelta.Chain("/dev/ttyUSB0") as chain:
            chain[1].move_to(12.5)
    """

    def __init__(self, device: str = DEFAULT_DEVICE, *, timeout: float = 10.0) -> None:
        if not timeout > 0:
            raise ValueError(f"timeout is a number of seconds above 0, not {timeout!r}")
        self.device = os.fspath(device)
        self.timeout = float(timeout)
        self._line = _line.Line()
        self._rules = _line.Rules(_line.most_stages)
        self._lock = threading.Lock()
        self._closed = False
        self._stages: Dict[int, "LocalStage"] = {}
        self._counted = 0
        self._renumbered = False
        self._executor: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._executor_lock = threading.Lock()
        # One operation at a time on the line; cancel() reaches the one that holds it.
        self._operation = self._lock
        error, holders = self._line.open(self.device)
        if error:
            self._refuse_open(error, holders)
        self._line.set_timings(round(self.timeout * 1000), 2000)

    def _refuse_open(self, error: int, holders: Tuple[int, ...]) -> None:
        if error in (errnos.EWOULDBLOCK, errnos.EAGAIN):
            held_by = _line.holders_text(holders)
            raise PortBusy(error, f"{self.device} is held by {held_by} (a pelta-tango server?), which shares it "
                           "with nobody: ask that server to move the stages, or stop it first",
                           self.device, holders)
        raise PortError(error, f"open error {error} {os.strerror(error)}", self.device)

    # ----------------------------------------------------------- the chain
    @property
    def stage_count(self) -> Optional[int]:
        """How many stages the last :meth:`renumber` counted; None before one."""
        return self._counted if self._renumbered else None

    def stage(self, number: int) -> "LocalStage":
        if not isinstance(number, int) or not 1 <= number <= _line.most_stages:
            raise ValueError(f"a stage is a whole number from 1 to {_line.most_stages}, not {number!r}")
        with self._executor_lock:
            if number not in self._stages:
                self._stages[number] = LocalStage(self, number)
            return self._stages[number]

    def __getitem__(self, number: int) -> "LocalStage":
        return self.stage(number)

    def restart(self) -> None:
        with self._operation:
            self._begin()
            sent, stopped = self._line.broadcast(frames.RESET, 0)
            self._log_sent(frames.frame(0, frames.RESET, 0), sent)
            self._forget_all()
            self._unhome(0)
            if stopped:
                raise Cancelled(CANCELLED)
            self._let_every_stage_answer()

    def renumber(self) -> int:
        with self._operation:
            self._begin()
            sent, count, stopped = self._line.renumber()
            self._log_sent(frames.frame(0, frames.RENUMBER, 0), sent)
            self._forget_all()
            self._unhome(0)
            if stopped:
                raise Cancelled(CANCELLED)
            self._counted = count
            self._renumbered = True
            self._line.set_stages(count)
            self._let_every_stage_answer()
            return count

    def command(self, stage: int, number: int, data: int) -> Reply:
        with self._operation:
            self._begin()
            self._tell_rules_where_stages_are()
            refusal, _ = self._rules.command_refusal(stage, number, data)
            if refusal:
                raise OutOfLimits(f"{refusal} Nothing was sent.")
            device = stage & 0xFF
            rule = frames.ANY_DEVICE if device == 0 else frames.ANY_COMMAND
            status, kind, replier, answered, answer, sent = self._exchange(device, stage, number, data, rule)
            moves = (number & 0xFF) in (frames.HOME, frames.MOVE_ABSOLUTE, frames.MOVE_RELATIVE,
                                        frames.SET_POSITION)
            # What the stages answer next is theirs, not a lost position; a
            # reset, a renumbering or a position set leaves them not homed.
            if moves or (number & 0xFF) in (frames.RESET, frames.RENUMBER):
                self._forget(device)
            if (number & 0xFF) in (frames.RESET, frames.RENUMBER, frames.SET_POSITION):
                self._unhome(device)
            if status == _STOPPED:
                raise Cancelled(CANCELLED)
            if kind == _NONE:
                raise NoReply(NO_REPLY, device)
            if device == 0:
                self._let_every_stage_answer()
            reply = Reply(replier, answered, answer)
            if device != 0 and answered == (number & 0xFF) and answered in (frames.HOME, frames.SET_POSITION):
                self.stage(device)._made_good(homed=answered == frames.HOME)
            if moves:
                for asked in (range(1, self._counted + 1) if device == 0 else [device]):
                    self._ask(asked, quiet=True)
            return reply

    def save(self, path: str, stages: int) -> Dict[int, int]:
        path = os.fspath(path)
        self._check_stage_count(stages)
        with self._operation:
            self._begin()
            positions: Dict[int, int] = {}
            for number in range(1, stages + 1):
                try:
                    positions[number] = self._ask(number)
                except NoReply as failure:
                    raise NoReply(f"Positions not saved: stage {number} did not answer; '{path}' keeps what it "
                                  "held.", number) from failure
            refusal = _line.write_positions(path, [positions[number] for number in range(1, stages + 1)])
            if refusal:
                raise PositionFileError(refusal, path)
            return positions

    def recall(self, path: str, stages: int) -> Dict[int, int]:
        return self._apply(os.fspath(path), stages, index=False)

    def index(self, path: str, stages: int) -> Dict[int, int]:
        return self._apply(os.fspath(path), stages, index=True)

    def _apply(self, path: str, stages: int, *, index: bool) -> Dict[int, int]:
        self._check_stage_count(stages)
        with self._operation:
            self._begin()
            positions, refusal = _line.read_positions(path, stages)
            if refusal:
                at = re.search(r" line (\d+) ", refusal)
                raise PositionFileError(refusal, path, int(at.group(1)) if at else None)
            self._tell_rules_where_stages_are()
            refusal = self._rules.positions_refusal(index, path, positions)
            if refusal:
                raise OutOfLimits(refusal)
            command = frames.SET_POSITION if index else frames.MOVE_ABSOLUTE
            refused_text = SETTING_OUT_OF_RANGE if index else MOVE_OUT_OF_RANGE
            answered: List[int] = []
            failures: List[Exception] = []
            for number in range(1, stages + 1):
                try:
                    if not index:  # a recall goes by the stage's backlash, as its own moves do
                        pre_leg, _, _ = self._rules.legs(number, positions[number - 1], "")
                        if pre_leg is not None:
                            self._change(number, frames.MOVE_ABSOLUTE, pre_leg, MOVE_OUT_OF_RANGE)
                    self._change(number, command, positions[number - 1], refused_text)
                    if index:
                        self.stage(number)._made_good(homed=False)
                    answered.append(number)
                except (NoReply, Refused) as failure:
                    failures.append(failure)
            done = {number: self._ask(number) for number in answered}
            if failures:
                first = failures[0]
                if isinstance(first, Refused):
                    raise Refused(str(first), first.stage, first.command, done)
                assert isinstance(first, NoReply)
                raise NoReply(str(first), first.stage, done)
            return done

    @staticmethod
    def _check_stage_count(stages: int) -> None:
        if not isinstance(stages, int) or not 1 <= stages <= _line.most_stages:
            raise ValueError(f"stages is a whole number from 1 to {_line.most_stages}, not {stages!r}")

    # ------------------------------------------------------ threads, cancel
    def cancel(self) -> None:
        if self._lock.locked():
            self._line.cancel()

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        self.cancel()
        with self._executor_lock:
            executor, self._executor = self._executor, None
        if executor:
            executor.shutdown(wait=True)
        with self._lock:
            self._line.close()

    def _later(self, operation: Callable[..., float], *arguments: Any) -> "concurrent.futures.Future[float]":
        with self._executor_lock:
            if self._closed:
                raise PortError(errnos.EBADF, f"{self.device}: the chain is closed", self.device)
            if self._executor is None:
                self._executor = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="pelta-chain")
            return self._executor.submit(operation, *arguments)

    # ----------------------------------------------------------- exchanges
    def _begin(self) -> None:
        """An operation's start, under the lock: a cancel from before is let go."""
        if self._closed:
            raise PortError(errnos.EBADF, f"{self.device}: the chain is closed", self.device)
        self._line.rearm()

    def _exchange(self, stage: int, device: int, command: int, data: int,
                  rule: int = frames.SAME_COMMAND) -> Tuple[int, int, int, int, int, bool]:
        """One strict exchange: (status, kind, reply's device, command and
        data, sent). The stage's position is forgotten when Ctrl-C cuts it,
        which may leave its reply owed."""
        try:
            status, kind, replier, answered, answer, sent, noisy = self._line.exchange(device, command, data, rule)
        except BaseException:
            self._forget(stage)
            raise
        if log.isEnabledFor(logging.DEBUG):
            self._log_exchange(device, command, data, status, kind, replier, answered, answer, sent)
        if noisy:
            self._log_noise(*self._line.noise())
        return status, kind, replier, answered, answer, sent

    def _log_sent(self, request: bytes, sent: bool) -> None:
        if sent and log.isEnabledFor(logging.DEBUG):
            log.debug("→ %s", frames.describe(request))

    def _log_exchange(self, device: int, command: int, data: int, status: int, kind: int, replier: int,
                      answered: int, answer: int, sent: bool) -> None:
        if sent:
            log.debug("→ %s", frames.describe(frames.frame(device, command, data)))
        if status == _DONE:
            if kind == _NONE:
                log.debug("← no reply from %d within %s", device & 0xFF, _seconds_text(self.timeout))
            else:
                log.debug("← %s", frames.describe(frames.frame(replier, answered, answer)))

    @staticmethod
    def _log_noise(dropped: bytes, count: int, paid: Tuple[Tuple[bytes, bytes], ...]) -> None:
        for request, reply in paid:
            log.warning("late reply dropped: %s (to %s)", frames.describe(reply), frames.describe(request))
        if count:
            shown = " ".join(f"{byte:02x}" for byte in dropped) + (" ..." if count > len(dropped) else "")
            log.warning("%d bytes that are no reply dropped: %s", count, shown)

    def _let_every_stage_answer(self) -> None:
        self._line.let_settle(REPLY_TIME_PER_STAGE_MS * max(self._counted, 1))

    # Where each stage last said it stood is kept by its LocalStage, and
    # handed to the rules only where they judge by it: the hot path of a
    # read costs no more than its exchange.
    def _forget(self, stage: int) -> None:
        """It stands or counts elsewhere now, by an operation of ours: what
        it answers next is its position, not a lost one."""
        if stage == 0:
            return self._forget_all()
        known = self._stages.get(stage)
        if known:
            known._known = known._expected = None

    def _forget_all(self) -> None:
        for stage in self._stages.values():
            stage._known = stage._expected = None

    def _unhome(self, stage: int) -> None:
        for each in (self._stages.values() if stage == 0 else [self.stage(stage)]):
            each._homed = False

    def _record(self, stage: int, steps: Optional[int]) -> None:
        known = self._stages.get(stage)
        if known is None:
            known = self.stage(stage)
        known._known = steps

    def _tell_rules_where_stages_are(self) -> None:
        for number, stage in self._stages.items():
            self._rules.known(number, stage._known)

    def _ask(self, stage: int, *, quiet: bool = False) -> int:
        """Return Current Position: the steps, or NoReply / Refused."""
        # The read's own path, short: a read costs little more than its exchange.
        try:
            status, kind, replier, answered, steps, sent, noisy = self._line.exchange(stage, frames.RETURN_POSITION, 0,
                                                                                      frames.SAME_COMMAND)
        except BaseException:
            self._forget(stage)
            raise
        if log.isEnabledFor(10):  # DEBUG
            self._log_exchange(stage, frames.RETURN_POSITION, 0, status, kind, replier, answered, steps, sent)
        if noisy:
            self._log_noise(*self._line.noise())
        if kind == _ANSWER:
            known = self._stages.get(stage)
            if known is None:
                known = self.stage(stage)
            known._known = steps
            if known._expected != steps:
                known._answered(steps)
            return steps
        if status == _STOPPED:
            raise Cancelled(CANCELLED)
        self._record(stage, None)
        if quiet:
            return 0
        if kind == _ERROR:
            raise Refused(POSITION_REFUSED.format(stage), stage, frames.RETURN_POSITION)
        raise NoReply(NO_REPLY, stage)

    def _change(self, stage: int, command: int, data: int, refused: str) -> int:
        """A move, a position setting or Home; the stage's position is
        forgotten, since it stands or counts elsewhere now. Returns the
        reply's data."""
        status, kind, _, _, answer, sent = self._exchange(stage, stage, command, data)
        if status == _STOPPED:
            if sent:
                self._forget(stage)
            raise Cancelled(CANCELLED)
        self._forget(stage)
        if kind == _NONE:
            raise NoReply(NO_REPLY, stage)
        if kind == _ERROR:
            raise Refused(refused.format(stage), stage, command)
        return answer


class LocalStage(Stage):
    """A stage of a :class:`pelta.Chain`; see :class:`pelta.Stage`."""

    def __init__(self, chain: Chain, number: int) -> None:
        self._chain = chain
        self.number = number
        self.name = f"stage{number}"
        self._known: Optional[int] = None  # where it last said it stood
        # Where it last said it stood since an operation of ours moved it or
        # set it: an answer of 0 where this is another step is a lost position.
        self._expected: Optional[int] = None
        self._homed = False
        self._lost = ""  # what the lost position's notice said, until a Home or a position setting
        self._backlash = 0.0
        self._retries = 0
        self._deadband: Optional[float] = None  # none: half a step
        self._readback_after_move = True
        self._offset = 0.0
        self._sign = 1
        self._step_per_unit = 1.0
        self._unit = ""

    def __repr__(self) -> str:
        at = "not asked yet" if self._known is None else f"at step {self._known} ({self._user(self._known):g})"
        unit = f" {self._unit}" if self._unit else ""
        lost = "; its position may be lost" if self._lost else ""
        return (f"<pelta.Stage {self.number} of {self._chain.device}: {at}{lost}; "
                f"step_per_unit={self._step_per_unit:g}, sign={self._sign}, offset={self._offset:g}{unit}, "
                f"limits={self.limits}, homed={self._homed}>")

    def _answered(self, steps: int) -> None:
        """An answer that is not the one expected: a lost position, where
        nothing of ours put the stage at 0."""
        if _line.position_lost(self._expected, steps):
            assert self._expected is not None
            self._lost = _line.lost_position_text(self.number, self._expected)
            self._homed = False
            log.warning("%s", self._lost)
        self._expected = steps

    def _made_good(self, *, homed: bool) -> None:
        self._lost = ""
        self._homed = homed

    # ------------------------------------------------------------- reading
    @property
    def steps(self) -> int:
        with self._chain._operation:
            self._chain._begin()
            return self._chain._ask(self.number)

    def _user(self, steps: int) -> float:
        return float(self._chain._rules.user(self.number, steps))

    # ------------------------------------------------------------- moving
    def _move_to(self, target: Number) -> float:
        with self._chain._operation:
            self._chain._begin()
            doing = f"go to {_line.user_text(float(target))}"
            steps = self._target(target, doing)
            return self._user(self._move(steps, doing, relative=False))

    def _move_by(self, distance: Number) -> float:
        with self._chain._operation:
            self._chain._begin()
            if self._known is None:
                self._chain._ask(self.number)
            self._chain._rules.known(self.number, self._known)
            target, refusal, _ = self._chain._rules.relative(self.number, float(distance))
            if refusal:
                raise OutOfLimits(refusal)
            return self._user(self._move(target, f"go to step {target}", relative=True))

    def _move(self, target: int, doing: str, *, relative: bool) -> int:
        """A move's legs (the backlash's), held to the limits before the
        first goes out; again, while the stage stands beyond the deadband of
        its target, as often as ``retries`` says. Returns where it stands."""
        rules = self._chain._rules
        deadband = rules.deadband(self.number)
        tries = 1
        while True:
            rules.known(self.number, self._known)
            first, last, refusal = rules.legs(self.number, target, doing)
            if refusal:
                raise OutOfLimits(refusal)
            reached = self._run_legs(first, last, relative=relative)
            if abs(self._user(reached) - self._user(target)) <= deadband:
                return reached
            if tries > self._retries:
                stands, aimed = self._user(reached), self._user(target)
                raise NotReached(_line.missed_target_text(self.number, stands, aimed, tries, deadband), self.number,
                                 aimed, stands)
            tries += 1

    def _run_legs(self, first: Optional[int], last: int, *, relative: bool) -> int:
        """Each leg of a relative move goes as Move Relative from where the
        last leg took the stage; a distance beyond the frame's 32 bits goes
        as the step it reaches. The echo of the last leg stands for the
        position only when it is the target, and only without readback."""
        at = self._known
        answer = 0
        for to in ([first] if first is not None else []) + [last]:
            command, data = frames.MOVE_ABSOLUTE, to
            if relative and at is not None and -2**31 <= to - at < 2**31:
                command, data = frames.MOVE_RELATIVE, to - at
            answer = self._chain._change(self.number, command, data, MOVE_OUT_OF_RANGE)
            at = to
        if not self._readback_after_move and answer == last:
            self._known = self._expected = last
            return last
        return self._chain._ask(self.number)

    def _home(self) -> float:
        with self._chain._operation:
            self._chain._begin()
            self._homed = False
            self._chain._change(self.number, frames.HOME, 0, HOME_REFUSED)
            self._made_good(homed=True)
            return self._user(self._chain._ask(self.number))

    def define(self, position: Number) -> float:
        with self._chain._operation:
            self._chain._begin()
            steps = self._target(position, f"be called {_line.user_text(float(position))}")
            self._homed = False
            self._chain._change(self.number, frames.SET_POSITION, steps, SETTING_OUT_OF_RANGE)
            self._made_good(homed=False)
            return self._user(self._chain._ask(self.number))

    @staticmethod
    def _target_number(value: Number) -> float:
        if not isinstance(value, (int, float)) or isinstance(value, bool):
            raise TypeError(f"a position is a number, not {type(value).__name__}")
        return float(value)

    def _target(self, value: Number, doing: str) -> int:
        steps, refusal = self._chain._rules.target(self.number, self._target_number(value), doing)
        if refusal:
            raise OutOfLimits(refusal)
        return int(steps)

    def _later(self, operation: Callable[..., float], *arguments: Any) -> "concurrent.futures.Future[float]":
        return self._chain._later(operation, *arguments)

    def stop(self, *, success: bool = False) -> None:
        self._chain.cancel()

    def _source(self) -> str:
        return f"pelta:{self._chain.device}:{self.number}"

    # -------------------------------------------------------- coordinates
    def _set_coordinates(self, offset: float, sign: int, step_per_unit: float, changed: str) -> None:
        refusal = _line.Rules.coordinates_refusal(offset, sign, step_per_unit, changed)
        if refusal:
            raise ValueError(refusal)
        self._offset, self._sign, self._step_per_unit = offset, sign, step_per_unit
        self._chain._rules.set_coordinates(self.number, offset, sign, step_per_unit)

    @property
    def step_per_unit(self) -> float:
        return self._step_per_unit

    @step_per_unit.setter
    def step_per_unit(self, value: float) -> None:
        self._set_coordinates(self._offset, self._sign, _number(value, "Step_per_unit"), "Step_per_unit")

    @property
    def sign(self) -> int:
        return self._sign

    @sign.setter
    def sign(self, value: int) -> None:
        if not isinstance(value, int) or isinstance(value, bool):
            raise TypeError(f"Sign is 1 or -1, not {value!r}")
        self._set_coordinates(self._offset, value, self._step_per_unit, "Sign")

    @property
    def offset(self) -> float:
        return self._offset

    @offset.setter
    def offset(self, value: float) -> None:
        self._set_coordinates(_number(value, "Offset"), self._sign, self._step_per_unit, "Offset")

    @property
    def unit(self) -> str:
        return self._unit

    @unit.setter
    def unit(self, value: str) -> None:
        if not isinstance(value, str):
            raise TypeError(f"a unit is a text, not {type(value).__name__}")
        self._unit = value

    # ------------------------------------------------------ motion habits
    def _set_motion(self, backlash: float, retries: int, deadband: Optional[float], readback: bool) -> None:
        refusal = _line.Rules.motion_refusal(backlash, retries, deadband)
        if refusal:
            raise ValueError(refusal)
        self._backlash, self._retries, self._deadband, self._readback_after_move = backlash, retries, deadband, readback
        self._chain._rules.set_motion(self.number, backlash, retries, deadband, readback)

    @property
    def backlash(self) -> float:
        return self._backlash

    @backlash.setter
    def backlash(self, value: float) -> None:
        self._set_motion(_number(value, "Backlash"), self._retries, self._deadband, self._readback_after_move)

    @property
    def retries(self) -> int:
        return self._retries

    @retries.setter
    def retries(self, value: int) -> None:
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"Retries is a whole number, not {value!r}")
        self._set_motion(self._backlash, value, self._deadband, self._readback_after_move)

    @property
    def deadband(self) -> float:
        return self._chain._rules.deadband(self.number)

    @deadband.setter
    def deadband(self, value: float) -> None:
        self._set_motion(self._backlash, self._retries, _number(value, "Deadband"), self._readback_after_move)

    @property
    def readback_after_move(self) -> bool:
        return self._readback_after_move

    @readback_after_move.setter
    def readback_after_move(self, value: bool) -> None:
        if not isinstance(value, bool):
            raise TypeError(f"ReadbackAfterMove is True or False, not {value!r}")
        self._set_motion(self._backlash, self._retries, self._deadband, value)

    @property
    def homed(self) -> bool:
        return self._homed

    def set_user_position(self, position: Number) -> float:
        """Sends nothing where the stage's position is known; asks it first otherwise."""
        value = self._target_number(position)
        with self._chain._operation:
            self._chain._begin()
            steps = self._known if self._known is not None else self._chain._ask(self.number)
            offset = self._chain._rules.calibrated_offset(self.number, value, steps)
            self._set_coordinates(offset, self._sign, self._step_per_unit, "Offset")
            self._lost = ""
            return offset

    @property
    def limits(self) -> Limits:
        low, high = self._chain._rules.limits(self.number)
        return (low, high)

    @limits.setter
    def limits(self, value: Limits) -> None:
        low, high = value
        self._chain._rules.set_limits(self.number, None if low is None else _number(low, "a limit"),
                                      None if high is None else _number(high, "a limit"))


def _number(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} is a number, not {value!r}")
    return float(value)
