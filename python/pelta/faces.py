"""What a chain and its stages offer, whichever face serves them: a chain on
this machine's port (:class:`pelta.Chain`), or one that ``pelta-tango``
serves (:func:`pelta.connect`). The same methods, properties and exceptions
on both; a stage is also a motor to Bluesky's RunEngine, by its protocol
alone (``set``, ``read``, ``describe``, ``stop``), with no dependency on it.
"""

import abc
import concurrent.futures
import threading
import time
from typing import Any, Callable, Dict, List, Literal, NamedTuple, Optional, Tuple, Union, overload

Number = Union[int, float]
Limits = Tuple[Optional[float], Optional[float]]


class Reply(NamedTuple):
    """A stage's reply to a raw command: its six bytes, as numbers."""

    device: int
    command: int
    data: int


class MoveStatus:
    """How a move started with :meth:`Stage.set` ends, as Bluesky's
    RunEngine expects a status object: ``done``, ``success``,
    ``wait(timeout)`` and ``add_callback``."""

    def __init__(self, future: "concurrent.futures.Future[float]") -> None:
        self._future = future
        self._lock = threading.Lock()
        self._callbacks: List[Callable[["MoveStatus"], None]] = []
        future.add_done_callback(self._finished)

    @property
    def done(self) -> bool:
        """Whether the move has ended, well or not."""
        return self._future.done()

    @property
    def success(self) -> bool:
        """Whether the move ended and the stage reported its position."""
        return self._future.done() and not self._future.cancelled() and self._future.exception() is None

    @property
    def position(self) -> float:
        """The position the stage reported at the end; raises what the move raised."""
        return self._future.result()

    def exception(self, timeout: Optional[float] = None) -> Optional[BaseException]:
        """What the move raised, or None; waits for its end."""
        return self._future.exception(timeout)

    def wait(self, timeout: Optional[float] = None) -> None:
        """Waits until the move ended, at most `timeout` seconds (a
        :class:`TimeoutError` then); raises what the move raised."""
        try:
            self._future.result(timeout)
        except concurrent.futures.TimeoutError:
            raise TimeoutError(f"the move did not end within {timeout} s") from None

    def add_callback(self, callback: Callable[["MoveStatus"], None]) -> None:
        """Calls `callback(status)` once the move has ended (at once if it has)."""
        with self._lock:
            if not self._future.done():
                self._callbacks.append(callback)
                return
        callback(self)

    def _finished(self, _: "concurrent.futures.Future[float]") -> None:
        with self._lock:
            callbacks, self._callbacks = self._callbacks, []
        for callback in callbacks:
            callback(self)

    def __repr__(self) -> str:
        state = "running" if not self.done else "done" if self.success else "failed"
        return f"<MoveStatus {state}>"


class Stage(abc.ABC):
    """One stage of a chain, in user units.

    ``position = sign × steps / step_per_unit + offset``, where ``steps`` is
    the stage's own register. A user target goes to the step nearest it
    (ties away from zero); a step beyond the frame's 32 bits, or beyond
    ``limits``, is refused before anything is sent (:class:`pelta.OutOfLimits`).
    Every operation that moves the stage or sets its position returns the
    position the stage reports afterwards: it is asked, as the server asks.
    """

    #: The stage's number in the chain, from 1.
    number: int
    #: The name Bluesky records its readings under.
    name: str

    # ------------------------------------------------------------- reading
    @property
    @abc.abstractmethod
    def steps(self) -> int:
        """Where the stage stands, in its own steps: asks the stage.

        Raises :class:`pelta.NoReply` when it does not answer."""

    @property
    def position(self) -> float:
        """Where the stage stands, in user units: asks the stage."""
        return self._user(self.steps)

    # ------------------------------------------------------------- moving
    @overload
    def move_to(self, target: Number, *, wait: Literal[True] = ...) -> float: ...

    @overload
    def move_to(self, target: Number, *, wait: Literal[False]) -> "concurrent.futures.Future[float]": ...

    def move_to(self, target: Number, *, wait: bool = True) -> Union[float, "concurrent.futures.Future[float]"]:
        """Moves the stage to `target`, in user units, and returns the
        position it then reports.

        With ``wait=False`` it returns at once a
        :class:`concurrent.futures.Future` of that position.

        Raises :class:`pelta.OutOfLimits` (nothing sent), :class:`pelta.Refused`
        (the stage's Error reply: out of its range), :class:`pelta.NoReply`,
        :class:`pelta.Cancelled`."""
        if not wait:
            return self._later(self._move_to, target)
        return self._move_to(target)

    @overload
    def move_by(self, distance: Number, *, wait: Literal[True] = ...) -> float: ...

    @overload
    def move_by(self, distance: Number, *, wait: Literal[False]) -> "concurrent.futures.Future[float]": ...

    def move_by(self, distance: Number, *, wait: bool = True) -> Union[float, "concurrent.futures.Future[float]"]:
        """Moves the stage by `distance`, in user units, from where it last
        reported it stood, and returns the position it then reports.
        ``wait=False``: a Future of it. Raises as :meth:`move_to` does, and
        :class:`pelta.PositionUnknown` where the server does not know where
        the stage stands."""
        if not wait:
            return self._later(self._move_by, distance)
        return self._move_by(distance)

    @overload
    def home(self, *, wait: Literal[True] = ...) -> float: ...

    @overload
    def home(self, *, wait: Literal[False]) -> "concurrent.futures.Future[float]": ...

    def home(self, *, wait: bool = True) -> Union[float, "concurrent.futures.Future[float]"]:
        """Homes the stage and returns the position it then reports.
        ``wait=False``: a Future of it. Raises :class:`pelta.Refused`,
        :class:`pelta.NoReply`, :class:`pelta.Cancelled`."""
        if not wait:
            return self._later(self._home)
        return self._home()

    @abc.abstractmethod
    def _move_to(self, target: Number) -> float: ...

    @abc.abstractmethod
    def _move_by(self, distance: Number) -> float: ...

    @abc.abstractmethod
    def _home(self) -> float: ...

    @abc.abstractmethod
    def _later(self, operation: Callable[..., float], *arguments: Any) -> "concurrent.futures.Future[float]":
        """Runs the operation on the chain's own thread."""

    @abc.abstractmethod
    def define(self, position: Number) -> float:
        """Makes the stage's current position read as `position`, in user
        units (the stage's own register is set to the step nearest it), and
        returns the position it then reports. Held to the limits as a move is."""

    # -------------------------------------------------------- coordinates
    @property
    @abc.abstractmethod
    def step_per_unit(self) -> float:
        """Steps per user unit: a finite number, not 0 (negative turns the axis)."""

    @step_per_unit.setter
    @abc.abstractmethod
    def step_per_unit(self, value: float) -> None: ...

    @property
    @abc.abstractmethod
    def sign(self) -> int:
        """1 or -1: the user axis runs with the dial, or against it."""

    @sign.setter
    @abc.abstractmethod
    def sign(self, value: int) -> None: ...

    @property
    @abc.abstractmethod
    def offset(self) -> float:
        """The user position of the dial's 0, in user units."""

    @offset.setter
    @abc.abstractmethod
    def offset(self, value: float) -> None: ...

    @property
    @abc.abstractmethod
    def unit(self) -> str:
        """The user unit's name ("mm", "deg"), as shown; "" for none."""

    @unit.setter
    @abc.abstractmethod
    def unit(self, value: str) -> None: ...

    @property
    @abc.abstractmethod
    def limits(self) -> Limits:
        """(low, high) in user units, None where unbounded: the range that
        every move and position setting is held to. Kept in steps, so that
        new coordinates move the user values with them, never the steps."""

    @limits.setter
    @abc.abstractmethod
    def limits(self, value: Limits) -> None: ...

    # ------------------------------------------------------ motion habits
    @property
    @abc.abstractmethod
    def backlash(self) -> float:
        """User units (0: none). A move against its sign first goes to the
        target less the backlash, then to the target: every move's last leg
        goes the backlash's own way. Both legs are held to the limits before
        the first goes out."""

    @backlash.setter
    @abc.abstractmethod
    def backlash(self, value: float) -> None: ...

    @property
    @abc.abstractmethod
    def retries(self) -> int:
        """0 to 10: how often a move is made again while the stage stands
        beyond ``deadband`` of its target; still beyond it then, the move
        raises :class:`pelta.NotReached`."""

    @retries.setter
    @abc.abstractmethod
    def retries(self, value: int) -> None: ...

    @property
    @abc.abstractmethod
    def deadband(self) -> float:
        """How far from its target, in user units, the stage may stand after
        a move (half a step until set)."""

    @deadband.setter
    @abc.abstractmethod
    def deadband(self, value: float) -> None: ...

    @property
    @abc.abstractmethod
    def readback_after_move(self) -> bool:
        """True (default): the stage is asked where it is after each move.
        False: a move's reply that echoes its target stands for the position
        reached, one exchange a move; right only for stages whose move reply
        holds the position reached."""

    @readback_after_move.setter
    @abc.abstractmethod
    def readback_after_move(self, value: bool) -> None: ...

    @property
    @abc.abstractmethod
    def homed(self) -> bool:
        """True once a :meth:`home` succeeded; false until then, and again
        after a restart, a renumbering, :meth:`define`, an index, or a
        position the stage may have lost (it answered 0 where it stood
        elsewhere, with nothing of ours that put it there)."""

    @abc.abstractmethod
    def set_user_position(self, position: Number) -> float:
        """Calibrates by ``offset``: changes it so that the position reads
        `position` now; sends nothing (the stage's own register stays, as
        opposed to :meth:`define`). Returns the new offset."""

    @abc.abstractmethod
    def _user(self, steps: int) -> float:
        """A position in steps, in user units."""

    # ------------------------------------------------- Bluesky's protocol
    def set(self, target: Number) -> MoveStatus:
        """Starts a move to `target` (user units) and returns its status at once."""
        return MoveStatus(self.move_to(target, wait=False))

    def read(self) -> Dict[str, Dict[str, Any]]:
        """``{name: {"value": position, "timestamp": seconds}}``: asks the stage."""
        value = self.position
        return {self.name: {"value": value, "timestamp": time.time()}}

    def describe(self) -> Dict[str, Dict[str, Any]]:
        """``{name: {"source", "dtype", "shape", "units"}}``, without asking the stage."""
        return {self.name: {"source": self._source(), "dtype": "number", "shape": [], "units": self.unit}}

    @abc.abstractmethod
    def stop(self, *, success: bool = False) -> None:
        """Drops the stage's waiting operations and ends the wait of the one
        on the line (it ends with :class:`pelta.Cancelled`). The stages have
        no command that stops a move: one already sent runs to its end."""

    @abc.abstractmethod
    def _source(self) -> str:
        """Where the readings come from, for describe()."""


class ChainFace(abc.ABC):
    """A chain of stages: a context manager that lets it go at its end."""

    @abc.abstractmethod
    def stage(self, number: int) -> Stage:
        """Stage `number`, from 1 (also ``chain[number]``)."""

    def __getitem__(self, number: int) -> Stage:
        return self.stage(number)

    @abc.abstractmethod
    def restart(self) -> None:
        """Resets every stage, then gives them their two seconds."""

    @abc.abstractmethod
    def renumber(self) -> int:
        """Renumbers the chain 1, 2, 3, ... and returns how many stages answered."""

    @abc.abstractmethod
    def command(self, stage: int, number: int, data: int) -> Reply:
        """Sends a raw command and returns the stage's reply. One that moves
        a stage or sets its position (20, 21, 45) is held to its limits first.
        Raises :class:`pelta.NoReply` when nobody answers."""

    @abc.abstractmethod
    def save(self, path: str, stages: int) -> Dict[int, int]:
        """Asks stages 1 to `stages` where they are and writes one line each
        to the position file at `path`, replacing it whole; writes nothing
        when one does not answer. Returns ``{stage: steps}``."""

    @abc.abstractmethod
    def recall(self, path: str, stages: int) -> Dict[int, int]:
        """Moves stages 1 to `stages` to the positions, in steps, that the
        file at `path` holds; every line is read and checked first, and a bad
        line sends nothing. Returns ``{stage: steps}`` each stage then
        reports; a stage that failed raises once the others are done, with
        what was done as the exception's ``done``."""

    @abc.abstractmethod
    def index(self, path: str, stages: int) -> Dict[int, int]:
        """Sets the positions of stages 1 to `stages` to those the file holds,
        as :meth:`recall` moves them."""

    @abc.abstractmethod
    def cancel(self) -> None:
        """From any thread: ends the running operation's wait at once; it
        raises :class:`pelta.Cancelled`."""

    @abc.abstractmethod
    def close(self) -> None:
        """Lets the chain go; safe to call more than once."""

    def __enter__(self) -> "ChainFace":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()
