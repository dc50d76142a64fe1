"""A server under the chain (pelta-tango, or any program that prints
`ready HOST:PORT` once it serves): its pid, its ready line, and its end."""

import contextlib
import os
import select
import signal
import subprocess
from typing import Any, NamedTuple, Optional, Sequence, Tuple

from .chain import start
from .trace import Path

READY = "ready "


class Address(NamedTuple):
    host: str
    port: int


class NotReady(RuntimeError):
    """The server printed no ready line in time."""


def child_of(chain: subprocess.Popen) -> int:
    """The pid of the program that the chain runs, the chain's one child;
    ProcessLookupError once it has ended."""
    with open(f"/proc/{chain.pid}/task/{chain.pid}/children") as children:
        pids = children.read().split()
    if not pids:
        raise ProcessLookupError(f"the chain {chain.pid} runs nothing")
    return int(pids[0])


def ready_address(server: subprocess.Popen, seconds: float = 20) -> Address:
    """The address of the server's first line on its standard output (a text
    pipe), `ready HOST:PORT`, which pelta-tango prints once its devices are
    exported; NotReady with what it printed instead, or after `seconds`."""
    output = server.stdout
    assert output is not None, "the server's standard output must be a pipe"
    waiting, _, _ = select.select([output], [], [], seconds)
    line = output.readline() if waiting else ""
    if not line.startswith(READY):
        raise NotReady(line)
    host, _, port = line[len(READY):].strip().rpartition(":")
    return Address(host, int(port))


def start_server(argv: Sequence[Any], *options: Any, trace: Optional[Path] = None, vchain: Optional[str] = None,
                 seconds: float = 20, **how: Any) -> Tuple[subprocess.Popen, Address]:
    """Starts a server under a fresh chain, its standard output a text pipe,
    and waits for its ready line: the chain and the address. A server that is
    not ready in time is killed with its chain; NotReady then says what it
    printed (and its standard error, where `how` makes that a pipe)."""
    chain = start(argv, *options, trace=trace, vchain=vchain, stdout=subprocess.PIPE, text=True, **how)
    try:
        return chain, ready_address(chain, seconds)
    except NotReady as not_ready:
        kill_server(chain)
        said = chain.stderr.read() if chain.stderr else ""
        raise NotReady(f"the server did not start: {not_ready.args[0]!r} {said}") from None


def stop_server(chain: subprocess.Popen, how: int = signal.SIGTERM, seconds: float = 10) -> int:
    """Signals the server under the chain, by its pid, and waits for the
    chain, which ends with it: the exit code."""
    os.kill(child_of(chain), how)
    return chain.wait(timeout=seconds)


def kill_server(chain: subprocess.Popen) -> None:
    """Kills the server under the chain, by its pid, and the chain."""
    with contextlib.suppress(OSError):
        os.kill(child_of(chain), signal.SIGKILL)
    chain.kill()
    chain.wait()


def ensure_stopped(chain: subprocess.Popen, seconds: float = 10) -> None:
    """Stops the server under the chain if the chain still runs; kills both
    when the server is gone already or does not end within `seconds`."""
    if chain.poll() is not None:
        return
    try:
        stop_server(chain, seconds=seconds)
    except (OSError, subprocess.TimeoutExpired):
        kill_server(chain)
