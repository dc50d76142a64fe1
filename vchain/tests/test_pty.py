"""vchain --pty from its client's side, as a Python package uses it: the chain
started as a child, the slave's path read from its standard output, the port
opened and set up here, the chain stopped by closing its standard input.

The session runs under the chain's namespace mode (see vchain/CMakeLists.txt),
so that a test that goes wrong meets a pseudo-terminal at the device path,
never the machine's serial port."""

import os
import select
import signal
import stat
import subprocess
import sys
import termios
import time
import tty

import pelta_vchain
import pytest
from pelta_vchain import frame

VCHAIN = os.environ.get("PELTA_VCHAIN", "")
PTY_SLAVE_MAJORS = range(136, 144)
RETURN_POSITION = 60
SECONDS = 10  # ample for what takes milliseconds

if not os.access(VCHAIN, os.X_OK):
    pytest.exit("PELTA_VCHAIN must name the virtual chain program; run the tests through ctest", 2)


def eventually(condition, seconds=SECONDS):
    """Whether the condition holds within `seconds`, asked every 10 ms."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def read_exactly(port, count, seconds=SECONDS):
    """Up to `count` bytes from the port, as many as come within `seconds`."""
    deadline = time.monotonic() + seconds
    data = b""
    while len(data) < count:
        ready, _, _ = select.select([port], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        data += os.read(port, count - len(data))
    return data


def open_port(path):
    """The slave opened and set up as a client sets up a serial port."""
    port = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(port)
    return port


def ask(path, request):
    """Opens the port, sends the frame, reads a frame's worth, and closes."""
    port = open_port(path)
    try:
        os.write(port, request)
        return read_exactly(port, 6)
    finally:
        os.close(port)


def lines_of(trace):
    return [(piece.to_chain, piece.data, piece.note) for piece in trace]


def kernel_made_slave_settings():
    """The settings of a slave that nobody has set up."""
    master, slave = os.openpty()
    try:
        return termios.tcgetattr(slave)
    finally:
        os.close(slave)
        os.close(master)


def test_a_client_opens_the_slave_and_talks_to_the_stages_while_the_trace_grows(tmp_path):
    trace = tmp_path / "trace.tsv"
    chain, path = pelta_vchain.serve_pty("--stages", 2, "--position", "1=1200", "--position", "2=-1000",
                                         trace=trace)
    try:
        found = os.stat(path)
        assert stat.S_ISCHR(found.st_mode) and os.major(found.st_rdev) in PTY_SLAVE_MAJORS, path
        port = os.open(path, os.O_RDWR | os.O_NOCTTY)
        try:
            assert termios.tcgetattr(port) == kernel_made_slave_settings()
        finally:
            os.close(port)

        assert ask(path, bytes.fromhex("013c00000000")) == bytes.fromhex("013cb0040000")
        first = [
            (True, frame(1, RETURN_POSITION, 0), "1 Return Current Position 0"),
            (False, frame(1, RETURN_POSITION, 1200), "1 Return Current Position 1200"),
        ]
        assert eventually(lambda: len(pelta_vchain.read_trace(trace)) >= 2)
        assert lines_of(pelta_vchain.read_trace(trace)) == first
        assert chain.poll() is None

        # What the client says on the chain's standard input short of its
        # end is no word to stop; a port closed and opened again still works.
        assert chain.stdin is not None
        chain.stdin.write(b"anything\n")
        chain.stdin.flush()
        assert ask(path, frame(2, RETURN_POSITION, 0)) == bytes.fromhex("023c18fcffff")
        both = first + [
            (True, frame(2, RETURN_POSITION, 0), "2 Return Current Position 0"),
            (False, frame(2, RETURN_POSITION, -1000), "2 Return Current Position -1000"),
        ]
        assert eventually(lambda: len(pelta_vchain.read_trace(trace)) >= 4)
        assert lines_of(pelta_vchain.read_trace(trace)) == both
        assert chain.poll() is None
    finally:
        code = pelta_vchain.stop_pty(chain)
    assert code == 0
    assert chain.stdout is not None and chain.stdout.read() == b""
    assert lines_of(pelta_vchain.read_trace(trace)) == both


def close_input(chain):
    chain.stdin.close()


@pytest.mark.parametrize("stop", [close_input, signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["input closed", "SIGTERM", "SIGINT", "SIGHUP"])
def test_ends_with_status_0_and_its_trace_whole(tmp_path, stop):
    trace = tmp_path / "trace.tsv"
    chain, path = pelta_vchain.serve_pty("--stages", 1, trace=trace, stderr=subprocess.PIPE)
    try:
        assert ask(path, frame(1, RETURN_POSITION, 0)) == frame(1, RETURN_POSITION, 0)
        assert eventually(lambda: len(pelta_vchain.read_trace(trace)) >= 2)
        # A signal comes while the chain's standard input is still open.
        if stop is close_input:
            close_input(chain)
        else:
            chain.send_signal(stop)
        chain.wait(timeout=SECONDS)
        assert chain.stderr is not None
        said = chain.stderr.read()
    finally:
        if chain.poll() is None:
            chain.kill()
            chain.wait()
    assert (chain.returncode, said) == (0, b"")
    assert lines_of(pelta_vchain.read_trace(trace)) == [
        (True, frame(1, RETURN_POSITION, 0), "1 Return Current Position 0"),
        (False, frame(1, RETURN_POSITION, 0), "1 Return Current Position 0"),
    ]


def test_ends_when_its_parent_dies():
    # The parent holds no end of the chain's standard input, this test does:
    # its end cannot be what stops the chain.
    keep_open, held = os.pipe()
    parent = subprocess.Popen(
        [sys.executable, "-c",
         "import subprocess, sys, time\n"
         f"chain = subprocess.Popen([{VCHAIN!r}, '--pty'], stdin={keep_open}, stdout=subprocess.PIPE)\n"
         "chain.stdout.readline()\n"
         "print(chain.pid, flush=True)\n"
         "time.sleep(60)\n"],
        stdout=subprocess.PIPE, pass_fds=[keep_open])
    os.close(keep_open)
    try:
        assert parent.stdout is not None
        ready, _, _ = select.select([parent.stdout], [], [], SECONDS)
        chain = int(parent.stdout.readline()) if ready else 0
        assert chain > 0
        parent.kill()
        parent.wait()

        def ended():
            try:
                with open(f"/proc/{chain}/stat") as status:
                    return status.read().rpartition(")")[2].split()[0] == "Z"
            except FileNotFoundError:
                return True

        assert eventually(ended)
    finally:
        if parent.poll() is None:
            parent.kill()
            parent.wait()
        os.close(held)


@pytest.mark.parametrize("options, problem", [
    (["--pty", "--", "true"], "--pty runs no command"),
    (["--pty", "--"], "--pty runs no command"),
    (["--device", "/tmp/pelta-no-such-port", "--pty"], "--pty takes no --device"),
    (["--pty", "--hide-device"], "--pty takes no --hide-device"),
    (["--pty", "--stages", "2", "--position", "3=1"], "stage 3 is beyond a chain of 2"),
])
def test_usage_errors_exit_2(options, problem):
    usage = subprocess.run([VCHAIN, "--help"], capture_output=True, text=True, check=True).stdout
    done = subprocess.run([VCHAIN, *options], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=SECONDS)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", f"vchain: {problem}\n\n{usage}")
