"""A signal stops any call at once, as Python's own blocking calls do.

The signal comes from outside the call: a forked child that sleeps and then
signals the script, or an interval timer. No other Python thread could run
while a call holds the interpreter.
"""

import dataclasses
import os

import pytest
from pelta_vchain import frame

from conftest import CONFIGURED, NO_REPLY, REFUSAL, durations

SAVED = "Kestrin positions have been saved to pos.txt.\n"
MOVED = "Kestrin stages have been moved to the positions specified by pos.txt.\n"
INDEXED = "Kestrin stages have been renumbered and programmed \nto the positions specified by fifo.\n"

# Stages 1 and 2 never answer; stage 3 does, for the call after the signal.
CHAIN = ("--silent", 1, "--silent", 2, "--position", "3=77")

# A FIFO with no writer until 1.5 s: opening it for reading waits.
LATE_WRITER = """
os.mkfifo("fifo")
if os.fork() == 0:
    time.sleep(1.5)
    end = os.open("fifo", os.O_RDWR)   # a writer that never waits for a reader
    os.write(end, b"5\\n")
    time.sleep(1)
    os._exit(0)
"""

@dataclasses.dataclass
class Wait:
    call: str
    signal_at: float      # seconds into the call
    sent: list            # the frames sent before the signal
    printed: str          # what the call prints and gives when a handler lets it go on
    lasts: float          # and how long it then takes
    setup: str = ""       # what the script does first


WAITS = {
    "reply": Wait("absolute_position(1)", 0.5, [frame(1, 60, 0)], NO_REPLY + "-1\n", 10.0),
    "renumber's closing probe": Wait("renumber()", 2.5, [frame(0, 2, 0), frame(1, 60, 0)], "0\n", 12.0),
    "restart's pause": Wait("restart()", 0.5, [frame(0, 0, 0)], "1\n", 2.0),
    "renumber's pause": Wait("renumber()", 0.5, [frame(0, 2, 0)], "0\n", 12.0),
    "home": Wait("home(1)", 0.5, [frame(1, 1, 0)], "1\n", 10.0),
    "save": Wait("save_position('pos.txt', 2)", 0.5, [frame(1, 60, 0)], NO_REPLY * 2 + SAVED + "1\n", 20.0),
    "save to a new file": Wait("save_position('new.txt', 2)", 0.5, [frame(1, 60, 0)],
                               NO_REPLY * 2 + SAVED.replace("pos.txt", "new.txt") + "1\n", 20.0),
    "recall": Wait("recall_position('pos.txt', 2)", 0.5, [frame(1, 20, 5)], NO_REPLY * 2 + MOVED + "1\n", 20.0),
    "FIFO with no writer": Wait("index_position('fifo', 1)", 0.5, [], INDEXED + "1\n", 1.5, LATE_WRITER),
}

SIGNALLED = """
import signal
def signal_later(seconds):
    script = os.getpid()
    if os.fork() == 0:
        time.sleep(seconds)
        os.kill(script, signal.SIGINT)
        os._exit(0)
"""


def script_for(wait, how):
    """The script: the call, a signal some time in, and what the script saw."""
    call, delay = wait.call, wait.signal_at
    arm = {
        "SIGINT": f"signal_later({delay})",
        "returning handler": f"signal.signal(signal.SIGALRM, lambda *_: None)\n"
                             f"signal.setitimer(signal.ITIMER_REAL, {delay})",
        "raising handler": "def time_is_up(*_):\n    raise TimeoutError('time is up')\n"
                           f"signal.signal(signal.SIGALRM, time_is_up)\n"
                           f"signal.setitimer(signal.ITIMER_REAL, {delay})",
    }[how]
    return CONFIGURED + SIGNALLED + wait.setup + f"""
start = time.monotonic()
{arm}
try:
    print(_pelta.{call})
except BaseException as stopped:
    print(type(stopped).__name__)
    print(f"after the signal {{time.monotonic() - start - {delay}:.3f}}", file=sys.stderr)
print(f"took {{time.monotonic() - start:.3f}}", file=sys.stderr)
print(_pelta.absolute_position(3))
"""


def after_signal(run):
    return [float(line.split()[-1]) for line in run.stderr.splitlines() if line.startswith("after the signal")]


@pytest.fixture
def positions(tmp_path):
    (tmp_path / "pos.txt").write_text("5\n6\n")
    (tmp_path / "pos.txt").chmod(0o604)
    return tmp_path / "pos.txt"


@pytest.mark.parametrize("wait", WAITS)
@pytest.mark.parametrize("how, raised", [("SIGINT", "KeyboardInterrupt"), ("raising handler", "TimeoutError")])
def test_a_signal_whose_handler_raises_ends_the_wait_at_once(chain, positions, wait, how, raised):
    run = chain(script_for(WAITS[wait], how), *CHAIN)
    # Nothing is printed for the wait that was cut short, and the next call gets its own reply.
    assert run.stdout == f"{raised}\n77\n"
    assert 0 <= after_signal(run)[0] < 0.3
    assert run.sent == WAITS[wait].sent + [frame(3, 60, 0)]
    assert positions.read_text() == "5\n6\n" and oct(positions.stat().st_mode & 0o777) == "0o604"
    # A stopped save takes away the file that it made.
    assert not (positions.parent / "new.txt").exists()


@pytest.mark.parametrize("wait", WAITS)
def test_a_handler_that_returns_leaves_the_call_as_it_was(chain, positions, wait):
    run = chain(script_for(WAITS[wait], "returning handler"), *CHAIN)
    assert run.stdout == WAITS[wait].printed + "77\n"
    assert WAITS[wait].lasts <= durations(run)[0] < WAITS[wait].lasts + 0.6


def test_a_python_stdout_does_not_swallow_the_interrupt(chain):
    run = chain(
        CONFIGURED + SIGNALLED
        + """
class Tee:
    def write(self, text):
        return sys.__stdout__.write(text)
    def flush(self):
        sys.__stdout__.flush()
sys.stdout = Tee()
signal_later(0.5)
try:
    _pelta.absolute_position(1)
except KeyboardInterrupt:
    print("KeyboardInterrupt")
""",
        *CHAIN,
    )
    assert run.stdout == "KeyboardInterrupt\n"
    assert run.sent == [frame(1, 60, 0)]


@pytest.mark.parametrize("raised", ["KeyboardInterrupt", "SystemExit"])
def test_an_interrupt_raised_while_a_message_is_written_is_kept(chain, raised):
    run = chain(
        CONFIGURED
        + f"""
class Interrupted:
    def write(self, text):
        raise {raised}()
    def flush(self):
        pass
sys.stdout = Interrupted()
try:
    _pelta.command(3, 99, 0)          # prints the reply
except {raised}:
    sys.stdout = sys.__stdout__
    print("{raised}")
""",
        *CHAIN,
    )
    assert run.stdout == f"{raised}\n"
    assert run.sent == [frame(3, 99, 0)]


def test_an_ordinary_exception_from_write_is_a_failed_write(chain):
    run = chain(
        CONFIGURED
        + """
class Broken:
    def write(self, text):
        raise ValueError("broken")
    def flush(self):
        pass
sys.stdout = Broken()
result = _pelta.absolute_position(1)
sys.stdout = sys.__stdout__
print(result)
""",
        *CHAIN,
    )
    assert run.stdout == NO_REPLY + "-1\n"


def test_a_handler_cannot_start_a_second_call_but_can_set_cvar_for_the_next(chain):
    run = chain(
        CONFIGURED
        + """
import signal
def meddle(*_):
    try:
        _pelta.absolute_position(3)
    except RuntimeError as refused:
        print(refused)
    _pelta.cvar.fd = 0
signal.signal(signal.SIGALRM, meddle)
signal.setitimer(signal.ITIMER_REAL, 0.5)
print(_pelta.absolute_position(1))   # goes on with the port it started with
print(_pelta.absolute_position(3))
""",
        *CHAIN,
    )
    assert run.stdout == "_pelta is already running a call\n" + NO_REPLY + "-1\n" + REFUSAL + "-1\n"
    assert run.sent == [frame(1, 60, 0)]


@pytest.mark.skipif(not os.environ.get("PELTA_PYTHON2"), reason="this build found no Python 2.7")
def test_ctrl_c_stops_a_wait_under_python_2_7(chain):
    run = chain(
        """
import os, signal, sys, time, _pelta
_pelta.configure()
script = os.getpid()
if os.fork() == 0:
    time.sleep(0.5)
    os.kill(script, signal.SIGINT)
    os._exit(0)
start = time.time()
try:
    _pelta.absolute_position(1)
except KeyboardInterrupt:
    print 'KeyboardInterrupt', time.time() - start < 0.8
""",
        *CHAIN, python=os.environ["PELTA_PYTHON2"], env={"PYTHONPATH": os.environ["PELTA_PYTHON2_PATH"]},
    )
    assert run.stdout == "KeyboardInterrupt True\n"
    assert run.sent == [frame(1, 60, 0)]
