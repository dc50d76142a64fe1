"""The chain alone on a pseudo-terminal (`--pty`), for a client in this
process that opens the port itself: no namespace and no command. The chain
prints the pty's slave path, serves there until its standard input ends,
and then exits 0."""

import os
import select
import subprocess
from typing import Any, Optional, Tuple

from .chain import program
from .server import NotReady
from .trace import Path


def serve_pty(*options: Any, trace: Optional[Path] = None, vchain: Optional[str] = None, seconds: float = 10,
              **how: Any) -> Tuple[subprocess.Popen, str]:
    """Starts the chain with `--pty` and these options (numbers are taken as
    text), its standard input and output pipes, and reads the slave's path:
    the chain and the path, which the client opens and sets up as a serial
    port. A chain that prints no path within `seconds` is killed; NotReady
    then says what it printed (and its standard error, where `how` makes
    that a pipe)."""
    traced = ["--trace", os.fspath(trace)] if trace is not None else []
    chain = subprocess.Popen([vchain or program(), "--pty", *traced, *map(str, options)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, **how)
    assert chain.stdout is not None
    waiting, _, _ = select.select([chain.stdout], [], [], seconds)
    line = chain.stdout.readline() if waiting else b""
    if not line.endswith(b"\n"):
        chain.kill()
        _, said = chain.communicate()
        raise NotReady(f"the chain printed no pseudo-terminal: {line!r} {os.fsdecode(said or b'')}")
    return chain, os.fsdecode(line[:-1])


def stop_pty(chain: subprocess.Popen, seconds: float = 10) -> int:
    """Closes the chain's standard input, its word to stop, and waits for it
    to end: its exit code. One still running after `seconds` is killed, and
    subprocess.TimeoutExpired raised."""
    assert chain.stdin is not None
    chain.stdin.close()
    try:
        return chain.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        chain.kill()
        chain.wait()
        raise
