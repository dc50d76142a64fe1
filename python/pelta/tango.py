"""A chain that a ``pelta-tango`` server serves, through PyTango: the same
methods, properties and exceptions as a :class:`pelta.Chain` on this
machine's port, for a script on any host that reaches the server.

    chain = pelta.connect("pelta/chain/1")     # through TANGO_HOST
    chain = pelta.connect("tango://127.0.0.1:20000/pelta/chain/1#dbase=no")

**Devices.** The chain is the PeltaChain device named; stage N is the
PeltaStage device that serves stage N on the same server. Without a
database the server names them ``pelta/stage/N``, on the chain's host and
port; with one, the stages are the PeltaStage devices of the server that
exports the chain, numbered as the server numbers them (their property
``Stage``, else the last field of the name).

**The end of an operation.** A command or a write returns as soon as the
server has queued the operation; the device then shows MOVING (the chain
RUNNING) until every operation of it that waits or runs has ended, and
pushes each change of State as a change event. Right after the call, State
is read once: it carries the server's own time. The operation has ended at
the first State event, pushed at or after that time, that is no longer
MOVING (or at once, when that read already was not), and its outcome is
what the device then shows: State and Status, read afresh. Events pushed
before the call, still on their way, are older than that time and are not
taken for the end; nothing is polled. :attr:`TangoStage.steps` and
:attr:`TangoStage.position` alone read until they see the answer: a
Refresh shows nothing while it runs (see there). :meth:`TangoStage.stop`
and :meth:`TangoChain.cancel` send Abort and end this client's waits with
the end that the Abort brings, within CANCEL_GRACE at most.

**Outcomes.** ON: done, and the position the server shows is returned.
ALARM: the stage refused (:class:`pelta.Refused`, when Status is the
stage's refusal of that command) or the server's own checks refused it when
it ran, with nothing sent (:class:`pelta.OutOfLimits`, or
:class:`pelta.PositionUnknown` for a relative move). FAULT: the stage did
not answer (:class:`pelta.NoReply`) or gave an Error reply to the question
where it is (:class:`pelta.Refused`, command 60). UNKNOWN, or a Status that
says a Stop or an Abort dropped waiting operations or cut the one on the
line: :class:`pelta.Cancelled`. The message is always the server's Status.
A refused call raises by its DevFailed reason, with its description:

================================  =====================================
``PELTA_OutOfLimits``             :class:`pelta.OutOfLimits`
``PELTA_PositionUnknown``         :class:`pelta.PositionUnknown`
``PELTA_ReadOnly``                :class:`pelta.ReadOnly`
``PELTA_BadArgument``,            :class:`ValueError`
``PELTA_BadSetting``
``PELTA_BadFileName``,            :class:`pelta.PositionFileError`
``PELTA_BadPositionFile``
``PELTA_QueueFull``,              :class:`pelta.Error`
``PELTA_ShuttingDown``, others
Tango's call timeout              :class:`ServerTimeout`
no connection to the server       :class:`ServerUnreachable`
================================  =====================================

**Subscriptions.** Each device's State is subscribed to at its first
operation, and the subscription kept until :meth:`TangoChain.close`.
Without a database, libtango 9.3 never matches the server's heartbeat (its
name carries ``#dbase=no``): it judges the event channel to that server lost
about 10 s after it opened, and crashes the client as it reconnects. So
without a database a thread renews every subscription of this process to
that server together every RENEW_AFTER seconds: all of them end (the channel
closes), and are made anew, each first telling the State as it is then.
Subscriptions that other code of the same process makes to the same server
keep that channel open, and are not renewed.
"""

import collections
import concurrent.futures
import contextlib
import dataclasses
import math
import os
import re
import threading
import time
from typing import Any, Callable, Deque, Dict, Iterator, List, Optional, Set, Tuple, TypeVar

import tango  # type: ignore[import]  # PyTango ships no type information

from .errors import (Cancelled, Error, NoReply, NotReached, OutOfLimits, PositionFileError, PositionUnknown, ReadOnly,
                     Refused)
from .faces import ChainFace, Limits, Number, Reply, Stage
from .local import HOME_REFUSED, MOVE_OUT_OF_RANGE, SETTING_OUT_OF_RANGE

Result = TypeVar("Result")


class ServerUnreachable(Error, ConnectionError):
    """The server could not be reached: not running, not exported, or the
    connection to it failed."""


class ServerTimeout(Error, TimeoutError):
    """The server did not answer a call in Tango's time, or did not show the
    end of an operation within the chain's `timeout`; it may still run it."""


# The server's words, letter for letter (service/status_text.cpp, views.cpp).
_SILENT = r"Stage {} did not answer within [0-9]+ m?s: check its cable and power, then Refresh\."
_ERROR_REPLY = "Stage {} answered with an Error reply instead of its position: check the stage, then Refresh."
_UNKNOWN_POSITION = "Stage {}'s position is not known, and a relative move needs it: Refresh the stage first."
_MISSED = re.compile(r"Stage (?P<stage>[0-9]+) stands at (?P<stands>\S+), not at its target (?P<target>\S+) "
                     r"\(Deadband \S+\), after [0-9]+ tr(?:y|ies) \(Retries [0-9]+\): check the stage, then move it "
                     r"again\.")
_NOT_CONFIGURED = "Please configure serial port first with configure()"
_NOT_SPECIFIED = "Not specified"
# What a Stop or an Abort did, as the server appends it to Status.
_NOTE = re.compile(
    r" (?P<what>Stop|Abort)(?:: nothing waited| dropped (?P<dropped>[0-9]+) waiting operations?)"
    r"(?:\.|; .+? on the line goes on to its end \(the stages have no command that stops a move\)\."
    r"|(?P<cut>; the wait for .+? on the line was cut, but a frame already sent stays sent: the stage still "
    r"finishes what it got \(the stages have no command that stops a move\)\.))\Z")
# The stage's refusal of each command that moves it or sets its position.
_REFUSALS = {1: HOME_REFUSED, 20: MOVE_OUT_OF_RANGE, 21: MOVE_OUT_OF_RANGE, 45: SETTING_OUT_OF_RANGE}
_RETURN_POSITION = 60
_NAME = re.compile(r"(?P<prefix>tango://[^/]+/)?(?P<device>[^#]+)(?P<modifier>#dbase=(?:no|yes))?", re.IGNORECASE)

# Without a database, libtango judges an event channel lost 10 s after it
# opened (it never hears the heartbeat): the subscriptions are renewed well before.
RENEW_AFTER = 5.0
# How long a cancelled wait still waits for the end that the Abort brings
# (within 0.1 s), so that its message is what the server then says.
CANCEL_GRACE = 1.0

_FILE_REASONS = ("PELTA_BadFileName", "PELTA_BadPositionFile")
_REASONS: Dict[str, Callable[[str], Exception]] = {
    "PELTA_OutOfLimits": OutOfLimits,
    "API_WAttrOutsideLimit": OutOfLimits,
    "PELTA_PositionUnknown": PositionUnknown,
    "PELTA_ReadOnly": ReadOnly,
    "PELTA_BadArgument": ValueError,
    "PELTA_BadSetting": ValueError,
    "API_WrongDeviceNameSyntax": ValueError,
}
_UNREACHABLE = ("API_CantConnectToDevice", "API_DeviceNotExported", "API_DeviceNotDefined", "API_ServerNotRunning",
                "API_CorbaException", "API_CommunicationFailed", "API_ConnectionFailed", "API_CantConnectToDatabase")


# ---------------------------------------------------------------- errors
def _exception(failure: Any, path: Optional[str] = None) -> Exception:
    """The package's exception for a DevFailed: by its first reason, with its description."""
    errors = list(failure.args)
    reasons = [str(error.reason) for error in errors]
    reason = reasons[0] if reasons else ""
    text = str(errors[0].desc).rstrip("\n") if errors else str(failure)
    if reason in _FILE_REASONS:
        return PositionFileError(text, path or "", _line_of(text))
    if reason in _REASONS:
        return _REASONS[reason](text)
    if "API_DeviceTimedOut" in reasons:
        return ServerTimeout(_joined(errors))
    if isinstance(failure, (tango.ConnectionFailed, tango.CommunicationFailed)) or reason in _UNREACHABLE:
        return ServerUnreachable(_joined(errors))
    return Error(text)


def _reasons(failure: Any) -> List[str]:
    return [str(error.reason) for error in failure.args] if isinstance(failure, tango.DevFailed) else []


def _joined(errors: List[Any]) -> str:
    texts: List[str] = []
    for error in errors:
        text = str(error.desc).strip()
        if text and text not in texts:
            texts.append(text)
    return "; ".join(texts)


def _line_of(text: str) -> Optional[int]:
    at = re.search(r" line ([0-9]+) ", text)
    return int(at.group(1)) if at else None


@contextlib.contextmanager
def _translated(path: Optional[str] = None) -> Iterator[None]:
    """A DevFailed raised within, as the package's exception."""
    try:
        yield
    except tango.DevFailed as failure:
        raise _exception(failure, path) from failure


def _noted(status: str) -> Tuple[str, bool]:
    """Status without what a Stop or an Abort did, and whether that cut or
    dropped an operation (this one may be among those dropped)."""
    note = _NOTE.search(status)
    if not note:
        return status, False
    return status[:note.start()], bool(note.group("cut")) or int(note.group("dropped") or 0) > 0


def _fault(stage: int, failure: str, message: str, done: Optional[Dict[int, int]] = None) -> Exception:
    """What a stage's FAULT says: no reply, an Error reply to the question where it is, or no port."""
    if re.fullmatch(_SILENT.format(stage), failure):
        return NoReply(message, stage, done)
    if failure == _ERROR_REPLY.format(stage):
        return Refused(message, stage, _RETURN_POSITION, done)
    return Error(message)


def _micros(when: Any) -> int:
    """A Tango TimeVal in whole microseconds, to compare exactly."""
    return int(when.tv_sec) * 1_000_000 + int(when.tv_usec)


def _number(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} is a number, not {value!r}")
    return float(value)


def _bound(text: str) -> Optional[float]:
    return None if text in ("", _NOT_SPECIFIED) else float(text)


def _stage_number(text: str) -> Optional[int]:
    """A stage number as the server reads one: 1 to 255, digits only."""
    return int(text) if re.fullmatch(r"[0-9]{1,3}", text) and 1 <= int(text) <= 255 else None


# ------------------------------------------------------------ readings
@dataclasses.dataclass(frozen=True)
class _Reading:
    """One attribute as read: the value (None while INVALID), its quality
    and its time in microseconds."""

    value: Any
    quality: str
    when: int

    @property
    def known(self) -> bool:
        return self.value is not None and self.quality in ("ATTR_VALID", "ATTR_CHANGING")


class _Device:
    """One device of the server, always read from the device itself, never
    from a polling buffer; its State as the change events tell it."""

    def __init__(self, name: str) -> None:
        self.name = name
        with _translated():
            self.proxy = tango.DeviceProxy(name)
            self.proxy.set_source(tango.DevSource.DEV)
        self.watch = _Watch(self)
        self.turn = threading.Lock()  # one operation of this client at a time

    def read(self, *names: str) -> List[_Reading]:
        with _translated():
            attributes = self.proxy.read_attributes(list(names))
        readings = []
        for name, attribute in zip(names, attributes):
            if attribute.has_failed:
                raise Error(f"{self.name}: {name} could not be read")
            readings.append(_Reading(attribute.value, str(attribute.quality), _micros(attribute.time)))
        return readings

    def write(self, name: str, value: Any) -> None:
        with _translated():
            self.proxy.write_attribute(name, value)

    def run(self, command: str, argument: Any = None, path: Optional[str] = None) -> Any:
        with _translated(path):
            if argument is None:
                return self.proxy.command_inout(command)
            return self.proxy.command_inout(command, argument)

    def abort_quietly(self) -> None:
        """Abort, where the server is still there to hear it."""
        with contextlib.suppress(tango.DevFailed):
            self.proxy.command_inout("Abort")


class _Watch:
    """The State change events of one device, in the order they came:
    (the server's time in microseconds, the state's name)."""

    def __init__(self, device: _Device) -> None:
        self.device = device
        self.changed = threading.Condition()
        self.states: Deque[Tuple[int, str]] = collections.deque(maxlen=256)
        self.subscription: Optional[int] = None
        self.closed = False
        self.trouble = ""  # what the last error event said
        self.failure: Optional[Exception] = None  # a renewal that failed

    def pushed(self, event: Any) -> None:
        """Tango's event thread: kept, and the waiters woken; never raises."""
        try:
            with self.changed:
                if event.err:
                    self.trouble = _joined(list(event.errors))
                elif event.attr_value is not None:
                    self.states.append((_micros(event.attr_value.time), str(event.attr_value.value)))
                self.changed.notify_all()
        except Exception:  # PyTango would only print it, on its own thread
            pass

    def end_after(self, since: int, busy: str) -> Optional[str]:
        """The first state other than `busy` pushed at or after `since`. Under `changed`."""
        for when, state in self.states:
            if when >= since and state != busy:
                return state
        return None

    def failed(self, failure: Optional[Exception]) -> None:
        with self.changed:
            self.failure = failure
            self.changed.notify_all()


class _Events:
    """The subscriptions of this process to one server's devices, each made
    at its device's first operation and kept. Without a database, a thread
    of its own renews them all at once every RENEW_AFTER seconds: every one
    is ended first, so that the server's one event channel closes, and is
    made anew (its first event is the State as it is then)."""

    def __init__(self, keep: bool) -> None:
        self.keep = keep
        self.users = 0
        self._lock = threading.Lock()  # the set, and the calls that change it
        self._subscribed: Set[_Watch] = set()
        self._opened: Optional[float] = None  # when the channel was last opened, monotonic
        self._woken = threading.Condition()
        self._stopping = False
        self._thread: Optional[threading.Thread] = None

    def subscribe(self, watch: _Watch) -> None:
        with self._lock:
            if watch.closed:
                raise Error(f"{watch.device.name}: the chain is closed")
            if watch.subscription is None:
                self._subscribe(watch)
            if not self.keep and self._thread is None:
                self._thread = threading.Thread(target=self._renew_until_stopped, name="pelta-tango-events",
                                                daemon=True)
                self._thread.start()

    def forget(self, watch: _Watch) -> None:
        """At the chain's close: unsubscribed, and never again."""
        with self._lock:
            watch.closed = True
            self._unsubscribe(watch)

    def stop(self) -> None:
        """Once nobody uses it: the renewing thread ends."""
        with self._woken:
            self._stopping = True
            self._woken.notify_all()
        if self._thread is not None:
            self._thread.join()

    def _renew_until_stopped(self) -> None:
        while True:
            with self._woken:
                opened = self._opened
                due = math.inf if opened is None else opened + RENEW_AFTER - time.monotonic()
                if not self._stopping and due > 0:
                    self._woken.wait(min(due, RENEW_AFTER))
                if self._stopping:
                    return
            self._renew_if_due()

    def _renew_if_due(self) -> None:
        with self._lock:
            opened = self._opened
            if opened is None or time.monotonic() < opened + RENEW_AFTER:
                return
            watches = list(self._subscribed)
            for watch in watches:  # every one first: the channel closes
                self._unsubscribe(watch)
            for at, watch in enumerate(watches):
                try:
                    self._subscribe(watch)
                except Error as failure:  # the server is gone: the others are not tried
                    for left in watches[at:]:
                        left.failed(failure)
                    return

    def _subscribe(self, watch: _Watch) -> None:
        if not self._subscribed:
            with self._woken:
                self._opened = time.monotonic()
                self._woken.notify_all()
        with _translated():
            watch.subscription = int(watch.device.proxy.subscribe_event("State", tango.EventType.CHANGE_EVENT,
                                                                        watch.pushed))
        watch.failed(None)
        self._subscribed.add(watch)

    def _unsubscribe(self, watch: _Watch) -> None:
        subscription, watch.subscription = watch.subscription, None
        self._subscribed.discard(watch)
        if not self._subscribed:
            self._opened = None
        if subscription is not None:
            with contextlib.suppress(tango.DevFailed):
                watch.device.proxy.unsubscribe_event(subscription)


# One per server and process: without a database, every chain of this
# process on that server shares its one event channel.
_servers: Dict[Tuple[str, bool], _Events] = {}
_servers_lock = threading.Lock()


def _events_of(server: str, keep: bool) -> _Events:
    with _servers_lock:
        events = _servers.setdefault((server, keep), _Events(keep))
        events.users += 1
        return events


def _events_done(server: str, events: _Events) -> None:
    with _servers_lock:
        events.users -= 1
        if events.users > 0:
            return
        _servers.pop((server, events.keep), None)
    events.stop()


class _Running:
    """An operation of this client that waits: a cancel ends its wait."""

    def __init__(self, device: _Device) -> None:
        self.device = device
        self.cancelled: Optional[float] = None  # when, monotonic

    def cancel(self) -> None:
        with self.device.watch.changed:
            if self.cancelled is None:
                self.cancelled = time.monotonic()
            self.device.watch.changed.notify_all()


@dataclasses.dataclass(frozen=True)
class _Shown:
    """What a device shows, read at once: State (with the server's time of the read) and Status."""

    state: str
    when: int
    status: str


# ------------------------------------------------------------ the chain
class TangoChain(ChainFace):
    """The chain that a ``pelta-tango`` server serves as the PeltaChain
    device `name`; see :func:`pelta.connect`. `timeout` bounds each wait for
    an operation's end, in seconds (:class:`ServerTimeout`). Operations of
    one device from this client take turns; the server queues them with
    every other client's. A context manager: :meth:`close` ends its
    subscriptions and its threads."""

    def __init__(self, name: str, *, timeout: float = 20.0) -> None:
        if not timeout > 0:
            raise ValueError(f"timeout is a number of seconds above 0, not {timeout!r}")
        parts = _NAME.fullmatch(name)
        if not parts:
            raise ValueError(f"{name!r} is no Tango device name")
        self.name = name
        self.timeout = float(timeout)
        self._prefix = parts.group("prefix") or ""
        self._lock = threading.Lock()
        self._closed = False
        self._running: Set[_Running] = set()
        self._stages: Dict[int, "TangoStage"] = {}
        self._names: Optional[Dict[int, str]] = None
        self._executor: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._device = _Device(name)
        self._device.read("State")  # reached now, or refused now
        self._dbase = bool(self._device.proxy.is_dbase_used())
        self._server = self._prefix.lower() or os.environ.get("TANGO_HOST", "")
        self._events = _events_of(self._server, self._dbase)

    def __repr__(self) -> str:
        return f"<pelta.TangoChain {self.name}{' (closed)' if self._closed else ''}>"

    # ----------------------------------------------------------- stages
    def stage(self, number: int) -> "TangoStage":
        """Stage `number` (also ``chain[number]``): the server's device of it.
        ValueError for a stage the server does not serve."""
        if isinstance(number, bool) or not isinstance(number, int) or not 1 <= number <= 255:
            raise ValueError(f"a stage is a whole number from 1 to 255, not {number!r}")
        with self._lock:
            self._check_open()
            if number in self._stages:
                return self._stages[number]
        name = self._stage_name(number)
        try:
            device = _Device(name)
        except ServerUnreachable as failure:
            if "API_DeviceNotDefined" in _reasons(failure.__cause__):
                raise ValueError(f"{self.name} serves no stage {number}: there is no device {name}") from None
            raise
        with self._lock:
            self._check_open()
            return self._stages.setdefault(number, TangoStage(self, number, device))

    def __getitem__(self, number: int) -> "TangoStage":
        return self.stage(number)

    def _stage_name(self, number: int) -> str:
        if not self._dbase:
            return f"{self._prefix}pelta/stage/{number}#dbase=no"
        if self._names is None:
            self._names = self._names_in_database()
        if number not in self._names:
            raise ValueError(f"the server of {self.name} serves no stage {number}")
        return self._names[number]

    def _names_in_database(self) -> Dict[int, str]:
        """The PeltaStage devices of the server that exports the chain, by
        stage: the property Stage, else the last field of the name."""
        names: Dict[int, str] = {}
        with _translated():
            database = self._device.proxy.get_device_db()
            info = database.get_device_info(self._device.proxy.dev_name())
            listed = [str(each) for each in database.get_device_class_list(info.ds_full_name)]
            for device, kind in zip(listed[::2], listed[1::2]):
                if kind != "PeltaStage":
                    continue
                given = [str(each) for each in database.get_device_property(device, "Stage")["Stage"]]
                number = _stage_number(given[0] if given and given[0] else device.rsplit("/", 1)[-1])
                if number is not None and number not in names:
                    names[number] = self._prefix + device
        return names

    # ------------------------------------------------------- operations
    def restart(self) -> None:
        """The chain's Restart: every stage reset; the server then asks each where it is."""
        def judged(_: Any, end: str, status: str, failure: str) -> None:
            if end == "FAULT":
                raise Error(status)

        self._chain_operation("the Restart", lambda: self._device.run("Restart"), judged)

    def renumber(self) -> int:
        """The chain's Renumber: how many stages answered (StageCount after it)."""
        def judged(operation: Any, end: str, status: str, failure: str) -> int:
            if end == "FAULT":
                raise Error(status)
            last, count = self._device.read("LastOperation", "StageCount")
            if int(last.value) != int(operation):
                raise Cancelled(status)
            return int(count.value)

        return self._chain_operation("the Renumber", lambda: self._device.run("Renumber"), judged)

    def command(self, stage: int, number: int, data: int) -> Reply:
        """The chain's Command and its Reply; :class:`pelta.NoReply` when nobody
        answered, :class:`pelta.OutOfLimits` for a move or setting beyond the limits."""
        for value, what in ((stage, "stage"), (number, "number"), (data, "data")):
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"a command's {what} is a whole number, not {value!r}")
        device = stage & 0xFF

        def judged(operation: Any, end: str, status: str, failure: str) -> Reply:
            try:
                words = [int(word) for word in self._device.proxy.command_inout("Reply", int(operation))]
            except tango.DevFailed as refused:
                if refused.args and str(refused.args[0].reason) == "PELTA_ReplyWaiting":
                    raise Cancelled(status) from None  # dropped: it never reached the line
                raise _exception(refused) from refused
            if len(words) >= 4:
                return Reply(words[1], words[2], words[3])
            if failure == _NOT_CONFIGURED:
                raise Error(status)
            if re.fullmatch(f"Command {int(operation)}: " + _SILENT.format(device), failure):
                raise NoReply(status, device)
            raise OutOfLimits(status)  # the limits, as the server checked them again when it ran

        return self._chain_operation(f"the Command {number} to {stage}",
                                     lambda: self._device.run("Command", [stage, number, data]), judged)

    def save(self, path: str, stages: int) -> Dict[int, int]:
        """SavePositions: `path` is a name within the server's files folder,
        `stages` its StageCount. Returns the Steps each stage then shows."""
        path = os.fspath(path)
        self._check_stage_count(stages)

        def judged(_: Any, end: str, status: str, failure: str) -> Dict[int, int]:
            shown = self._stages_shown(stages)
            if end == "FAULT":
                for number, (state, stage_status, _steps) in shown.items():
                    if state == "FAULT":
                        raise _fault(number, _noted(stage_status)[0], status)
                raise PositionFileError(status, path, _line_of(status))
            return {number: steps for number, (_state, _status, steps) in shown.items() if steps is not None}

        return self._chain_operation("the save", lambda: self._device.run("SavePositions", path, path), judged, path)

    def recall(self, path: str, stages: int) -> Dict[int, int]:
        """RecallPositions, as :meth:`save` names its file; returns the Steps
        of each stage that answered, raises for the first that did not."""
        return self._apply("RecallPositions", "the recall", os.fspath(path), stages, 20)

    def index(self, path: str, stages: int) -> Dict[int, int]:
        """IndexPositions, as :meth:`recall` does."""
        return self._apply("IndexPositions", "the index", os.fspath(path), stages, 45)

    def _apply(self, command: str, what: str, path: str, stages: int, frame_command: int) -> Dict[int, int]:
        self._check_stage_count(stages)

        def judged(_: Any, end: str, status: str, failure: str) -> Dict[int, int]:
            if end == "FAULT":  # the file, read again when it ran
                raise PositionFileError(status, path, _line_of(status))
            done: Dict[int, int] = {}
            failed: List[Tuple[int, str, str]] = []
            for number, (state, stage_status, steps) in self._stages_shown(stages).items():
                if state == "ON" and steps is not None:
                    done[number] = steps
                else:
                    failed.append((number, state, stage_status))
            if failed:
                number, state, stage_status = failed[0]
                stage_failure = _noted(stage_status)[0]
                if state == "ALARM":
                    raise Refused(stage_status, number, frame_command, done)
                raise _fault(number, stage_failure, stage_status, done)
            return done

        return self._chain_operation(what, lambda: self._device.run(command, path, path), judged, path)

    @property
    def stage_count(self) -> int:
        """The stages the server serves, 1 to this (its StageCount)."""
        return int(self._device.read("StageCount")[0].value)

    def _check_stage_count(self, stages: int) -> None:
        if isinstance(stages, bool) or not isinstance(stages, int):
            raise ValueError(f"stages is a whole number, not {stages!r}")
        count = int(self._device.read("StageCount")[0].value)
        if stages != count:
            raise ValueError(f"the server's position files hold its {count} stages (StageCount), not {stages}")

    def _stages_shown(self, stages: int) -> Dict[int, Tuple[str, str, Optional[int]]]:
        """Each stage's State, Status and Steps (None while not known), as the server shows them now."""
        shown: Dict[int, Tuple[str, str, Optional[int]]] = {}
        for number in range(1, stages + 1):
            state, status, steps = self.stage(number)._device.read("State", "Status", "Steps")
            shown[number] = (str(state.value), str(status.value), int(steps.value) if steps.known else None)
        return shown

    def _chain_operation(self, what: str, start: Callable[[], Any],
                         judged: Callable[[Any, str, str, str], Result], path: Optional[str] = None) -> Result:
        """Starts an operation of the chain, waits for its end, and judges it:
        judged(what start returned, the end's State, Status, Status without a Stop's note)."""
        with self._operation(self._device) as running:
            started = start()
            end = self._end(running, "RUNNING", f"{self.name}: {what}")
            shown = self._shown(self._device)
            failure, cut = _noted(shown.status)
            if running.cancelled is not None or end is None or cut:
                raise Cancelled(shown.status)
            return judged(started, end, shown.status, failure)

    # ------------------------------------------------------------ waits
    @staticmethod
    def _shown(device: _Device) -> _Shown:
        state, status = device.read("State", "Status")
        return _Shown(str(state.value), state.when, str(status.value))

    def _end(self, running: _Running, busy: str, what: str) -> Optional[str]:
        """The state that ends the operation just started: the first one
        other than `busy` from now on, as read now or as pushed later; None
        when it was cancelled and its end did not come in CANCEL_GRACE."""
        now = self._shown(running.device)
        if now.state != busy:
            return now.state
        watch = running.device.watch
        deadline = time.monotonic() + self.timeout
        with watch.changed:
            while True:
                end = watch.end_after(now.when, busy)
                if end is not None:
                    return end
                if watch.failure is not None:
                    raise watch.failure
                moment = time.monotonic()
                until = deadline if running.cancelled is None else min(deadline, running.cancelled + CANCEL_GRACE)
                if moment >= until:
                    if running.cancelled is not None:
                        return None
                    heard = f" (the events said: {watch.trouble})" if watch.trouble else ""
                    raise ServerTimeout(f"{what} did not end within {self.timeout:g} s{heard}; the server may still "
                                        "run it: Stop or Abort it")
                watch.changed.wait(until - moment)

    @contextlib.contextmanager
    def _operation(self, device: _Device, *, watched: bool = True) -> Iterator[_Running]:
        """One operation of this client on the device at a time; cancel()
        and stop() reach it. Ctrl-C during it aborts it on the server."""
        with device.turn:
            running = _Running(device)
            with self._lock:
                self._check_open()
                self._running.add(running)
            try:
                if watched:
                    self._events.subscribe(device.watch)
                try:
                    yield running
                except KeyboardInterrupt:
                    device.abort_quietly()
                    raise
            finally:
                with self._lock:
                    self._running.discard(running)

    def _cancel_waits(self, device: Optional[_Device] = None) -> None:
        with self._lock:
            running = [each for each in self._running if device is None or each.device is device]
        for each in running:
            each.cancel()

    def _check_open(self) -> None:
        if self._closed:
            raise Error(f"{self.name}: the chain is closed")

    # ------------------------------------------------------ threads, cancel
    def cancel(self) -> None:
        """From any thread: the chain's Abort, which drops every waiting
        operation of the server and cuts the one on the line, and the end of
        this client's waits (:class:`pelta.Cancelled`)."""
        try:
            self._device.run("Abort")
        finally:
            self._cancel_waits()

    def close(self) -> None:
        """Aborts what this client still waits for, ends the chain's thread
        and every subscription; safe to call more than once."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            running = list(self._running)
            executor, self._executor = self._executor, None
            stages = list(self._stages.values())
        for device in {each.device for each in running}:
            device.abort_quietly()
        for each in running:
            each.cancel()
        if executor:
            executor.shutdown(wait=True, cancel_futures=True)
        for device in [self._device] + [stage._device for stage in stages]:
            self._events.forget(device.watch)
        _events_done(self._server, self._events)

    def _later(self, operation: Callable[..., float], *arguments: Any) -> "concurrent.futures.Future[float]":
        with self._lock:
            self._check_open()
            if self._executor is None:
                self._executor = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="pelta-tango")
            return self._executor.submit(operation, *arguments)


# ------------------------------------------------------------ a stage
class TangoStage(Stage):
    """A stage of a :class:`TangoChain`: its PeltaStage device; see :class:`pelta.Stage`.
    Its settings (coordinates, unit, limits) are the server's, which keeps
    them for every client."""

    def __init__(self, chain: TangoChain, number: int, device: _Device) -> None:
        self._chain = chain
        self._device = device
        self.number = number
        self.name = f"stage{number}"
        #: The stage's Tango device.
        self.device = device.name
        self._seen: Optional[Tuple[str, Optional[float]]] = None  # State and Position at the last end

    def __repr__(self) -> str:
        if self._seen is None:
            seen = "not moved or asked from here yet"
        else:
            state, position = self._seen
            seen = f"{state} at {position:g}" if position is not None else state
            seen = f"last seen {seen}"
        return f"<pelta.Stage {self.number} served as {self.device}: {seen}>"

    # ------------------------------------------------------------- reading
    @property
    def steps(self) -> int:
        """Where the stage stands, in its own steps: the server asks it
        (Refresh), and its answer is read once it came."""
        return self._asked()[0]

    @property
    def position(self) -> float:
        """Where the stage stands, in user units: asked as :attr:`steps` is,
        and read as the server shows it."""
        return self._asked()[1]

    def _asked(self) -> Tuple[int, float]:
        """Refresh, and the Steps and Position of the answer that came after
        it was asked for. A Refresh shows nothing while it runs, and an
        answer that repeats the last one is pushed to nobody (Tango's change
        threshold), so only the time of Steps, the time the stage answered,
        tells its end: read until it is newer. A stage that answered nothing
        before shows nothing new when it stays silent: it is given the whole
        timeout."""
        device = self._device
        with self._chain._operation(device, watched=False) as running:
            state, steps = device.read("State", "Steps")
            since, known = state.when, steps.known
            device.run("Refresh")
            deadline = time.monotonic() + self._chain.timeout
            pause = 0.005
            while True:
                steps, position, state, status = device.read("Steps", "Position", "State", "Status")
                if steps.known and position.known and steps.when >= since:
                    self._seen = (str(state.value), float(position.value))
                    return int(steps.value), float(position.value)
                text = str(status.value)
                if running.cancelled is not None:
                    raise Cancelled(text)
                remaining = deadline - time.monotonic()
                if str(state.value) == "FAULT" and (known or remaining <= 0):
                    raise _fault(self.number, _noted(text)[0], text)
                if remaining <= 0:
                    raise ServerTimeout(f"{self.device}: the stage's answer to Refresh did not show within "
                                        f"{self._chain.timeout:g} s ({text})")
                with device.watch.changed:  # a cancel wakes it
                    device.watch.changed.wait(min(pause, remaining))
                pause = min(pause * 2, 0.05)

    def _user(self, steps: int) -> float:
        offset, sign, step_per_unit = self._device.read("Offset", "Sign", "Step_per_unit")
        return int(sign.value) * (steps / float(step_per_unit.value)) + float(offset.value)

    # ------------------------------------------------------------- moving
    def _move_to(self, target: Number) -> float:
        value = self._target(target)
        return self._changed(f"the move to {value:g}", 20, lambda: self._device.write("Position", value))

    def _move_by(self, distance: Number) -> float:
        value = self._target(distance)
        return self._changed(f"the move by {value:g}", 21, lambda: self._device.run("MoveRelative", value))

    def _home(self) -> float:
        return self._changed("Home", 1, lambda: self._device.run("Home"))

    def define(self, position: Number) -> float:
        """DefinePosition: Position then reads `position`; Offset stays."""
        value = self._target(position)
        return self._changed(f"the position setting to {value:g}", 45,
                             lambda: self._device.run("DefinePosition", value))

    @staticmethod
    def _target(value: Number) -> float:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"a position is a number, not {type(value).__name__}")
        return float(value)

    def _changed(self, what: str, command: int, start: Callable[[], object]) -> float:
        """Starts the operation, waits for its end, and returns the Position
        the server then shows, or raises what the end says."""
        chain = self._chain
        with chain._operation(self._device) as running:
            start()
            end = chain._end(running, "MOVING", f"{self.device}: {what}")
            state, shown, position = self._device.read("State", "Status", "Position")
            status = str(shown.value)
            self._seen = (str(state.value), float(position.value) if position.known else None)
            failure, cut = _noted(status)
            if running.cancelled is not None or end is None or cut or end == "UNKNOWN":
                raise Cancelled(status)
            if end == "ON" and position.known:
                return float(position.value)
            if end == "ALARM":
                if failure == _REFUSALS[command].format(self.number):
                    raise Refused(status, self.number, command)
                # The server's checks again when it ran, with nothing sent.
                if failure == _UNKNOWN_POSITION.format(self.number):
                    raise PositionUnknown(status)
                missed = _MISSED.fullmatch(failure)
                if missed:
                    raise NotReached(status, self.number, float(missed.group("target")),
                                     float(position.value) if position.known else None)
                raise OutOfLimits(status)
            if end == "FAULT":
                raise _fault(self.number, failure, status)
            raise Error(status)

    def _later(self, operation: Callable[..., float], *arguments: Any) -> "concurrent.futures.Future[float]":
        return self._chain._later(operation, *arguments)

    def stop(self, *, success: bool = False) -> None:
        """The stage's Abort: its waiting operations dropped, the wait of the
        one on the line cut; this client's wait ends (:class:`pelta.Cancelled`)."""
        try:
            self._device.run("Abort")
        finally:
            self._chain._cancel_waits(self._device)

    def _source(self) -> str:
        return f"tango:{self.device}/Position"

    # -------------------------------------------------------- coordinates
    def _read_one(self, name: str) -> Any:
        return self._device.read(name)[0].value

    @property
    def step_per_unit(self) -> float:
        """The attribute Step_per_unit; a value the server refuses raises ValueError."""
        return float(self._read_one("Step_per_unit"))

    @step_per_unit.setter
    def step_per_unit(self, value: float) -> None:
        self._device.write("Step_per_unit", _number(value, "Step_per_unit"))

    @property
    def sign(self) -> int:
        """The attribute Sign; a value the server refuses raises ValueError."""
        return int(self._read_one("Sign"))

    @sign.setter
    def sign(self, value: int) -> None:
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"Sign is 1 or -1, not {value!r}")
        self._device.write("Sign", value)

    @property
    def offset(self) -> float:
        """The attribute Offset; a value the server refuses raises ValueError."""
        return float(self._read_one("Offset"))

    @offset.setter
    def offset(self, value: float) -> None:
        self._device.write("Offset", _number(value, "Offset"))

    @property
    def unit(self) -> str:
        """Position's unit, as its attribute settings give it."""
        with _translated():
            return str(self._device.proxy.get_attribute_config("Position").unit)

    @unit.setter
    def unit(self, value: str) -> None:
        if not isinstance(value, str):
            raise TypeError(f"a unit is a text, not {type(value).__name__}")
        with _translated():
            settings = list(self._device.proxy.get_attribute_config(["Position", "DialPosition"]))
            for each in settings:
                each.unit = value
            self._device.proxy.set_attribute_config(settings)

    # ------------------------------------------------------ motion habits
    @property
    def backlash(self) -> float:
        """The attribute Backlash; a value the server refuses raises ValueError."""
        return float(self._read_one("Backlash"))

    @backlash.setter
    def backlash(self, value: float) -> None:
        self._device.write("Backlash", _number(value, "Backlash"))

    @property
    def retries(self) -> int:
        """The attribute Retries; a value the server refuses raises ValueError."""
        return int(self._read_one("Retries"))

    @retries.setter
    def retries(self, value: int) -> None:
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"Retries is a whole number, not {value!r}")
        self._device.write("Retries", value)

    @property
    def deadband(self) -> float:
        """The attribute Deadband; a value the server refuses raises ValueError."""
        return float(self._read_one("Deadband"))

    @deadband.setter
    def deadband(self, value: float) -> None:
        self._device.write("Deadband", _number(value, "Deadband"))

    @property
    def readback_after_move(self) -> bool:
        """The attribute ReadbackAfterMove."""
        return bool(self._read_one("ReadbackAfterMove"))

    @readback_after_move.setter
    def readback_after_move(self, value: bool) -> None:
        if not isinstance(value, bool):
            raise TypeError(f"ReadbackAfterMove is True or False, not {value!r}")
        self._device.write("ReadbackAfterMove", value)

    @property
    def homed(self) -> bool:
        """The attribute Homed."""
        return bool(self._read_one("Homed"))

    def set_user_position(self, position: Number) -> float:
        """The command SetUserPosition; returns the Offset it made."""
        self._device.run("SetUserPosition", self._target(position))
        return self.offset

    @property
    def limits(self) -> Limits:
        """Position's min_value and max_value: the range in force, in user units."""
        with _translated():
            settings = self._device.proxy.get_attribute_config("Position")
        return (_bound(str(settings.min_value)), _bound(str(settings.max_value)))

    @limits.setter
    def limits(self, value: Limits) -> None:
        low, high = value
        texts = [_NOT_SPECIFIED if bound is None else repr(_number(bound, "a limit")) for bound in (low, high)]
        with _translated():
            settings = self._device.proxy.get_attribute_config("Position")
            settings.min_value, settings.max_value = texts
            self._device.proxy.set_attribute_config(settings)
