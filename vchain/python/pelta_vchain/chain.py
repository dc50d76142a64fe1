"""A command under a fresh virtual chain: in a private mount namespace where
the serial device path is the chain's pseudo-terminal, which the chain checks
before the command starts."""

import os
import subprocess
from typing import Any, List, Optional, Sequence

from .trace import Path


def program() -> str:
    """The chain's program: $PELTA_VCHAIN (a build's, as its tests and tools
    name it), else the installed pelta-vchain."""
    return os.environ.get("PELTA_VCHAIN") or "pelta-vchain"


def command(argv: Sequence[Any], *options: Any, trace: Optional[Path] = None,
            vchain: Optional[str] = None) -> List[str]:
    """The command line that runs argv under a fresh chain with these options
    (`--stages`, `--silent`, ...; numbers are taken as text); with `trace`,
    the chain writes its trace to that file."""
    traced = ["--trace", os.fspath(trace)] if trace is not None else []
    return [vchain or program(), *traced, *map(str, options), "--", *map(str, argv)]


def run(argv: Sequence[Any], *options: Any, trace: Optional[Path] = None, vchain: Optional[str] = None,
        **how: Any) -> subprocess.CompletedProcess:
    """Runs argv to its end under a fresh chain, as subprocess.run does with
    `how` (capture_output=True, timeout=..., cwd=..., env=...)."""
    return subprocess.run(command(argv, *options, trace=trace, vchain=vchain), **how)


def start(argv: Sequence[Any], *options: Any, trace: Optional[Path] = None, vchain: Optional[str] = None,
          **how: Any) -> subprocess.Popen:
    """Starts argv under a fresh chain, as subprocess.Popen does with `how`:
    the Popen is the chain's, which ends when argv does, with its exit code."""
    return subprocess.Popen(command(argv, *options, trace=trace, vchain=vchain), **how)
