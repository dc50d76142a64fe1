"""What goes wrong, as exceptions: never a -1 to check.

Every exception of the package is a :class:`pelta.Error`; each is also the
built-in exception a Python programmer would catch for its kind (a
:class:`NoReply` is a :class:`TimeoutError`, an :class:`OutOfLimits` a
:class:`ValueError`, ...). The messages are the module's and the server's,
where those have one.
"""

from typing import Dict, Optional, Sequence


class Error(Exception):
    """Anything that went wrong with the chain or its stages."""


class NoReply(Error, TimeoutError):
    """A stage did not answer within the reply time.

    ``stage`` is its number (0: every stage, for a frame to device 0)."""

    def __init__(self, message: str, stage: int, done: Optional[Dict[int, int]] = None) -> None:
        super().__init__(message)
        self.stage = stage
        #: What an operation of several stages did before it failed: {stage: steps}.
        self.done: Dict[int, int] = dict(done or {})


class Refused(Error):
    """A stage answered with an Error reply: it refused the command.

    ``stage`` and ``command`` say which stage refused which command number."""

    def __init__(self, message: str, stage: int, command: int, done: Optional[Dict[int, int]] = None) -> None:
        super().__init__(message)
        self.stage = stage
        self.command = command
        #: What an operation of several stages did before it failed: {stage: steps}.
        self.done: Dict[int, int] = dict(done or {})


class OutOfLimits(Error, ValueError):
    """The operation would take a stage beyond its limits, or its step beyond
    the frame's 32 bits. Nothing was sent."""


class NotReached(Error):
    """A move ended with the stage beyond the deadband of its target, after
    every try that ``retries`` allows. ``stage``, ``target`` and
    ``position`` (user units) say which stage stood where."""

    def __init__(self, message: str, stage: int, target: float, position: Optional[float]) -> None:
        super().__init__(message)
        self.stage = stage
        self.target = target
        self.position = position


class PositionUnknown(Error):
    """A relative move needs the stage's position, which is not known (the
    server refuses it until the stage answered again). Nothing was sent."""


class PortError(Error, OSError):
    """The port could not be opened or set up; ``errno`` says why."""

    def __init__(self, error: int, message: str, filename: Optional[str] = None) -> None:
        super().__init__(error, message)
        self.filename = filename
        self._message = message

    def __str__(self) -> str:
        return self._message


class PortBusy(PortError):
    """Another process holds the port, and shares it with nobody (a
    ``pelta-tango`` server, or another :class:`pelta.Chain`).

    ``holders`` are their process ids, where they can be found."""

    def __init__(self, error: int, message: str, filename: str, holders: Sequence[int]) -> None:
        super().__init__(error, message, filename)
        self.holders = tuple(holders)


class PositionFileError(Error, ValueError):
    """A position file that cannot be used: missing, not a regular file, or
    holding a line that is no whole decimal number within 32 bits. ``path``
    names the file; ``line`` the line at fault, where one is. Nothing was
    sent."""

    def __init__(self, message: str, path: str, line: Optional[int] = None) -> None:
        super().__init__(message)
        self.path = path
        self.line = line


class Cancelled(Error):
    """The operation was cancelled (:meth:`pelta.Chain.cancel`, a Stop or an
    Abort) before it ended. A frame already sent stays sent."""


class ReadOnly(Error, PermissionError):
    """The server's access control gives this host read access only."""
