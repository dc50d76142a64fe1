"""The rig that the module's tests share.

A test that opens the port writes a small script and runs it with the
`chain` fixture: a fresh interpreter under a fresh virtual chain, in a mount
namespace of its own where the device path is the chain's pseudo-terminal.
The test then looks at what the script printed and at the chain's trace,
the exact bytes that crossed the line.

The whole session runs under the rig as well (see binding/CMakeLists.txt),
so that even a test that goes wrong in this process meets a pty, never the
machine's own serial port.
"""

import dataclasses
import os
import stat
import subprocess
import sys
import textwrap

import pelta_vchain
import pytest

VCHAIN = os.environ.get("PELTA_VCHAIN", "")
DEVICE = os.environ.get("PELTA_DEVICE", "/dev/ttyS0")
PTY_SLAVE_MAJORS = range(136, 144)
# The interpreter that runs each test's script, and where it finds its module:
# pytest's own unless the test runs for another interpreter.
SCRIPT_PYTHON = os.environ.get("PELTA_SCRIPT_PYTHON", sys.executable)
SCRIPT_ENVIRONMENT = ({"PYTHONPATH": os.environ["PELTA_SCRIPT_PYTHONPATH"]}
                      if "PELTA_SCRIPT_PYTHONPATH" in os.environ else {})
SCRIPT_VERSION = tuple(int(part) for part in subprocess.run(
    [SCRIPT_PYTHON, "-c", "import sys; print(*sys.version_info[:2])"],
    capture_output=True, text=True, check=True).stdout.split())


def parser_words(since_3_10, before_3_10):
    """The argument parser's text, which Python 3.10 reworded."""
    return since_3_10 if SCRIPT_VERSION >= (3, 10) else before_3_10


def pytest_sessionstart(session):
    if not os.access(VCHAIN, os.X_OK):
        pytest.exit("PELTA_VCHAIN must name the virtual chain program; run the tests through ctest", 2)
    try:
        found = os.stat(DEVICE)
    except FileNotFoundError:
        return
    if not stat.S_ISCHR(found.st_mode) or os.major(found.st_rdev) not in PTY_SLAVE_MAJORS:
        pytest.exit(f"{DEVICE} is not a pseudo-terminal here: run the tests under the virtual chain", 2)


def really_root():
    """Root of the machine itself, not of a user namespace."""
    if os.geteuid() != 0:
        return False
    with open("/proc/self/uid_map") as mapping:
        return mapping.read().split() == ["0", "0", "4294967295"]


needs_root = pytest.mark.skipif(not really_root(), reason="needs the machine's real root")


@dataclasses.dataclass
class Run:
    stdout: str
    stderr: str
    returncode: int
    trace: list  # of pelta_vchain.Piece

    @property
    def sent(self):
        """Every frame that reached the chain, in order."""
        return [piece.data for piece in self.trace if piece.to_chain]

    @property
    def replies(self):
        return [piece for piece in self.trace if not piece.to_chain]


# The start of a script that talks to the stages: the port configured, and
# timed(), which reports each call's duration on standard error.
CONFIGURED = """
import os, sys, time, _pelta
_pelta.configure()

def timed(function, *arguments):
    start = time.monotonic()
    result = function(*arguments)
    print(f"took {time.monotonic() - start:.3f}", file=sys.stderr)
    return result
"""

REFUSAL = "Please configure serial port first with configure()\n"
NO_REPLY = "Requested actuator did not reply\n"


def durations(run):
    """What timed() reported, in order."""
    return [float(line.split()[1]) for line in run.stderr.splitlines() if line.startswith("took ")]


@pytest.fixture
def chain(tmp_path):
    """Runs a script under a fresh virtual chain: chain(source, *options)."""
    count = 0

    def run(source, *options, timeout=120, check=True, python=SCRIPT_PYTHON, env=None):
        nonlocal count
        count += 1
        script = tmp_path / f"script{count}.py"
        script.write_text(textwrap.dedent(source))
        trace = tmp_path / f"trace{count}.tsv"
        environment = {**os.environ, **SCRIPT_ENVIRONMENT, **(env or {})}
        done = pelta_vchain.run([python, script], *options, trace=trace, capture_output=True, text=True,
                                errors="surrogateescape", timeout=timeout, cwd=tmp_path, env=environment)
        result = Run(done.stdout, done.stderr, done.returncode, pelta_vchain.read_trace(trace))
        if check:
            assert done.returncode == 0, f"script failed:\n{done.stderr}"
        return result

    return run
