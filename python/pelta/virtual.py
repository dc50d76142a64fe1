"""A virtual chain to try the package on: the project's virtual chain
(``pelta-vchain``, or ``$PELTA_VCHAIN``) plays the stages on a
pseudo-terminal that it serves to this very process, with no namespace and
no hardware."""

import contextlib
import os
import shutil
import stat
import subprocess
import tempfile
from typing import Dict, Iterable, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Tuple

from .errors import PortError
from .local import Chain

# Pseudo-terminal slaves have these major numbers (Unix98 ptys).
_PTY_MAJORS = range(136, 144)


class Frame(NamedTuple):
    """One frame that the virtual chain saw, either way."""

    seconds: float  # since the chain started
    to_chain: bool  # from this process to the stages, else back
    data: bytes
    note: str  # what the chain made of it


class VirtualChain(Chain):
    """A :class:`pelta.Chain` on a virtual chain of its own; :meth:`frames`
    gives every frame that went either way so far."""

    def __init__(self, device: str, *, timeout: float, trace: str) -> None:
        super().__init__(device, timeout=timeout)
        self._trace = trace

    def frames(self) -> List[Frame]:
        """Every whole frame so far, in order, both ways."""
        try:
            with open(self._trace, encoding="utf-8") as trace:
                lines = trace.read().split("\n")[:-1]
        except FileNotFoundError:
            return []
        seen = []
        for line in lines:
            seconds, arrow, data, note = line.split("\t")
            seen.append(Frame(float(seconds), arrow == "→", bytes.fromhex(data), note))
        return seen

    def sent(self) -> List[bytes]:
        """The frames that went to the stages, in order."""
        return [frame.data for frame in self.frames() if frame.to_chain]


def _program() -> str:
    program = os.environ.get("PELTA_VCHAIN") or shutil.which("pelta-vchain")
    if not program:
        raise FileNotFoundError("no virtual chain: install pelta-vchain, or name it in $PELTA_VCHAIN")
    return program


def _options(stages: int, positions: Optional[Mapping[int, int]], ranges: Optional[Mapping[int, Tuple[int, int]]],
             silent: Iterable[int], late: Optional[Mapping[int, float]],
             script: Optional[Mapping[int, Sequence[Optional[bytes]]]],
             reset: Optional[Mapping[int, int]]) -> List[str]:
    options = ["--stages", str(stages)]
    for stage, value in (positions or {}).items():
        options += ["--position", f"{stage}={value}"]
    for stage, (low, high) in (ranges or {}).items():
        options += ["--range", f"{stage}={low}:{high}"]
    for stage in silent:
        options += ["--silent", str(stage)]
    for stage, seconds in (late or {}).items():
        options += ["--late", f"{stage}={seconds}"]
    for stage, replies in (script or {}).items():
        options += ["--script", f"{stage}=" + ",".join("-" if reply is None else reply.hex() for reply in replies)]
    for stage, count in (reset or {}).items():
        options += ["--reset", f"{stage}={count}"]
    return options


@contextlib.contextmanager
def virtual_chain(stages: int = 3, *, positions: Optional[Dict[int, int]] = None,
                  ranges: Optional[Dict[int, Tuple[int, int]]] = None, silent: Iterable[int] = (),
                  late: Optional[Dict[int, float]] = None, script: Optional[Dict[int, Sequence[Optional[bytes]]]] = None,
                  reset: Optional[Dict[int, int]] = None, timeout: float = 10.0) -> Iterator[VirtualChain]:
    """A chain of `stages` virtual stages, as a context manager that yields
    a :class:`pelta.Chain` on it::

        with pelta.virtual_chain(3, positions={1: 4242}, silent=[3]) as chain:
            print(chain[1].steps)       # 4242
            print(chain.frames())

    `positions` gives where stages start, in steps; `ranges` the (low,
    high) steps beyond which a stage refuses a move with an Error reply;
    `silent` the stages that answer nothing; `late` how many seconds late a
    stage answers; `script` the replies a stage gives to its next frames,
    six bytes each (None: none), whatever they ask; `reset` after how many
    frames heard a stage loses its position to 0, as a power cycle of its
    controller would; `timeout` the chain's reply time. The stages answer as
    real ones do, at 9600 baud."""
    with tempfile.TemporaryDirectory(prefix="pelta-vchain-") as folder:
        trace = os.path.join(folder, "trace.tsv")
        command = [_program(), "--pty", *_options(stages, positions, ranges, silent, late, script, reset), "--trace", trace]
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert process.stdout is not None
            path = process.stdout.readline().decode("utf-8", "replace").strip()
            if not path:
                assert process.stderr is not None
                problem = process.stderr.read().decode("utf-8", "replace").strip()
                raise PortError(0, f"the virtual chain did not start: {problem or 'no reason given'}")
            _check_pseudo_terminal(path)
            chain = VirtualChain(path, timeout=timeout, trace=trace)
            try:
                yield chain
            finally:
                chain.close()
        finally:
            _stop(process)


def _check_pseudo_terminal(path: str) -> None:
    """The path is the chain's pseudo-terminal, never a real port."""
    mode = os.stat(path)
    if not stat.S_ISCHR(mode.st_mode) or os.major(mode.st_rdev) not in _PTY_MAJORS:
        raise PortError(0, f"{path} is no pseudo-terminal: the virtual chain is not what answers there", path)


def _stop(process: "subprocess.Popen[bytes]") -> None:
    """Ends the chain: its standard input closes, and it ends by itself."""
    if process.stdin:
        process.stdin.close()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    for stream in (process.stdout, process.stderr):
        if stream:
            stream.close()
