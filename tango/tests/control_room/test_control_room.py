"""tools/control-room under Xvfb, with a real server on a virtual chain: the
window shows each stage in its unit, its State and its Status whole; a
picture of it is written; it attaches to a database that is there already;
and however it ends, nothing it started is left running, nor its scratch
folder."""

import ctypes
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

import pelta_test_database
import pelta_vchain
import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "..")
CONTROL_ROOM = os.path.join(ROOT, "tools", "control_room.py")

pytestmark = pytest.mark.skipif(not (os.access("/usr/bin/Xvfb", os.X_OK) and pelta_test_database.available()),
                                reason="needs xvfb, Taurus and a database (tools/deps control-room database)")


def become_subreaper():
    """Whatever the control room leaves behind becomes this process's child."""
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(36, 1, 0, 0, 0) == 0  # PR_SET_CHILD_SUBREAPER


def children_left():
    """This process's children still running, once those that ended are reaped."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == os.getpid() and fields[0] != "Z":
            left.append(int(pid))
    return left


def distinct_colours(png):
    """How many colours the PNG's rows hold: a blank picture has one."""
    with open(png, "rb") as picture:
        data = picture.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = [], 8
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        chunks.append((data[at + 4:at + 8], data[at + 8:at + 8 + length]))
        at += 12 + length
    pixels = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    return len(set(pixels[index:index + 3] for index in range(1, min(len(pixels), 400000), 3)))


def said(stdout, what):
    """What the control room said after `control-room: WHAT `, line by line."""
    prefix = f"control-room: {what} "
    return [line[len(prefix):] for line in stdout.splitlines() if line.startswith(prefix)]


def shown(stdout):
    """What the window showed when it was drawn, row by row, as the control room prints it."""
    return dict(line.partition(": ")[::2] for line in said(stdout, "shown:"))


def scratch_folder(stdout):
    return said(stdout, "scratch folder")[0].split(",")[0]


def control_room(*options):
    return [sys.executable, CONTROL_ROOM, *options]


def own_chain_options(server=None):
    return ["--vchain", pelta_vchain.program(), "--server", server or os.environ["PELTA_TANGO"]]


def test_the_control_room_draws_its_window_and_leaves_nothing_running(tmp_path):
    become_subreaper()
    picture = tmp_path / "room.png"
    # --demo moves stage 1, sends stage 2 beyond its travel and, with --slow, moves stage 1 again.
    run = subprocess.run(control_room(*own_chain_options(), "--stages", "2", "--trend", "--slow", "2", "--demo",
                                      "--screenshot", str(picture)),
                         capture_output=True, text=True, timeout=240, env=dict(os.environ, DISPLAY=""))
    assert run.returncode == 0, run.stderr
    rows = shown(run.stdout)
    assert rows["Stage 1 position"] == "17.000 mm" and rows["Stage 2 position"] == "-3.50 deg"
    assert rows["Stage 1 dial"] == "17.000 mm"
    assert rows["Stage 1 state"] == "MOVING"
    assert rows["Stage 2 state"] == "ALARM"
    assert rows["Stage 2 status"] == "Requested move of stage 2 is out of range."
    assert rows["Chain state"] == "ALARM"
    assert rows["Chain status"] == "Stage 2 is ALARM: Requested move of stage 2 is out of range."
    # The set point follows the stage (to 17 after the first move, or 22 for the second), never the
    # 12 it started at, left pending for Enter to send again.
    assert rows["Stage 1 set point"] in ("17.000", "22.000") and rows["Stage 2 set point"] == "-3.50"
    assert picture.stat().st_size > 5000
    assert distinct_colours(picture) > 10
    assert children_left() == []
    assert not os.path.exists(scratch_folder(run.stdout))


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("size", ctypes.c_long * 24)]


def close_window(display_name, title):
    """Asks the top-level window of this title to close, as a window manager
    does when its close button is clicked: a WM_DELETE_WINDOW message."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(display_name.encode())
    assert display, f"no X display {display_name}"
    try:
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        assert x.XQueryTree(display, x.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(parent),
                            ctypes.byref(children), ctypes.byref(count))
        titled = []
        for index in range(count.value):
            name = ctypes.c_char_p()
            if x.XFetchName(display, children[index], ctypes.byref(name)) and name.value == title.encode():
                titled.append(children[index])
        assert len(titled) == 1, f"{len(titled)} windows titled {title!r}"
        event = XEvent()
        event.client.type, event.client.window, event.client.format = 33, titled[0], 32  # ClientMessage
        event.client.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        assert x.XSendEvent(display, titled[0], 0, 0, ctypes.byref(event))
        x.XFlush(display)
    finally:
        x.XCloseDisplay(display)


def read_until(room, wanted, seconds):
    """What the control room printed until a line that starts with
    `control-room: WANTED`, or until it ended or `seconds` passed; read as
    it comes, unbuffered, so that no line waits in a buffer unseen."""
    output, deadline = b"", time.monotonic() + seconds
    while f"\ncontrol-room: {wanted}".encode() not in b"\n" + output and time.monotonic() < deadline:
        if select.select([room.stdout], [], [], max(0, deadline - time.monotonic()))[0]:
            piece = os.read(room.stdout.fileno(), 4096)
            if not piece:
                break
            output += piece
    return output.decode()


UP = "the window is up"
ENDINGS = [
    # (case, the server, what the control room says before the test ends it, how, its exit code,
    #  a line it writes on its standard error)
    ("SIGTERM while it starts", None, "scratch folder", signal.SIGTERM, 128 + signal.SIGTERM,
     "control-room: SIGTERM: ended what it started"),
    ("SIGTERM", None, UP, signal.SIGTERM, 128 + signal.SIGTERM, "control-room: SIGTERM: ended what it started"),
    ("SIGINT", None, UP, signal.SIGINT, 128 + signal.SIGINT, "control-room: SIGINT: ended what it started"),
    ("SIGHUP", None, UP, signal.SIGHUP, 128 + signal.SIGHUP, "control-room: SIGHUP: ended what it started"),
    ("window closed", None, UP, "close", 0, None),
    ("server failed at start", "/bin/false", None, None, 1, "control-room: pelta-tango did not come up: "),
]


@pytest.mark.parametrize("server, awaited, ending, code, said_line", [case[1:] for case in ENDINGS],
                         ids=[case[0] for case in ENDINGS])
def test_however_the_control_room_ends_it_ends_what_it_started(server, awaited, ending, code, said_line, tmp_path):
    become_subreaper()
    # As an interactive shell starts it: the control room keeps a signal ignored from the start
    # (nohup's SIGHUP, a background job's SIGINT), and the test may have been started so.
    with open(tmp_path / "errors.txt", "w") as errors:
        room = subprocess.Popen(["env", "--default-signal=HUP,INT,TERM", *control_room(*own_chain_options(server))],
                                stdout=subprocess.PIPE, stderr=errors, bufsize=0, env=dict(os.environ, DISPLAY=""))
    try:
        printed = read_until(room, awaited, 120) if awaited else ""
        if awaited:
            assert f"control-room: {awaited}" in printed, printed
        if ending == "close":
            display = said(printed, "the window is drawn on Xvfb display")[0].split(",")[0]
            close_window(display, "pelta control room: 3 stages")
        elif ending:
            room.send_signal(ending)
        printed += room.communicate(timeout=90)[0].decode()
    finally:
        room.kill()
    written = (tmp_path / "errors.txt").read_text()
    assert room.returncode == code, written
    if said_line:
        assert any(line.startswith(said_line) for line in written.splitlines()), written
    assert children_left() == []
    assert not os.path.exists(scratch_folder(printed))


@pytest.fixture
def facility(tmp_path):
    """A database of the test's own and a pelta-tango registered in it, serving
    a virtual chain whose stages 2 and 3 answer with an Error reply: its
    TANGO_HOST, once the server has asked every stage where it is."""
    import tango
    omni = tempfile.mkdtemp(prefix="omni-", dir="/tmp")  # omniORB's sockets: short paths
    environment = dict(os.environ, ORBunixTransportDirectory=omni)
    try:
        with pelta_test_database.own_database(str(tmp_path), environment) as host:
            # Stage devices named as a beamline names them, numbered by their property Stage.
            pelta_test_database.register(
                host, "pelta-tango/facility",
                [("PeltaChain", "pelta/chain/1"), ("PeltaStage", "lab/slit/top"), ("PeltaStage", "pelta/stage/1"),
                 ("PeltaStage", "lab/axis/theta")],
                {"pelta/chain/1": {"Stages": ["3"], "Files": [str(tmp_path / "positions")]},
                 "lab/slit/top": {"Stage": ["3"]}, "lab/axis/theta": {"Stage": ["2"]}},
                {"pelta/stage/1": {"Position": {"unit": ["mm"], "format": ["%.2f"]},
                                   "DialPosition": {"unit": ["mm"], "format": ["%.2f"]},
                                   "Step_per_unit": {"__value": ["100.0"]}}})
            # Another server's chain in the same database: not this chain's stages.
            pelta_test_database.register(host, "pelta-tango/other",
                                         [("PeltaChain", "other/chain/1"), ("PeltaStage", "other/stage/1")])
            server = pelta_vchain.start(
                [os.environ["PELTA_TANGO"], "--listen", "127.0.0.1", "facility"], "--stages", "3",
                "--position", "1=1234", "--errors", "2", "--errors", "3", env=dict(environment, TANGO_HOST=host),
                cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=open(tmp_path / "server.log", "w"))
            try:
                stages = [tango.DeviceProxy(f"tango://{host}/{name}") for name in ("lab/axis/theta", "lab/slit/top")]
                assert pelta_test_database.wait_until_reachable(
                    lambda: all(stage.state() == tango.DevState.FAULT for stage in stages)), \
                    (tmp_path / "server.log").read_text()
                yield host
            finally:
                pelta_vchain.ensure_stopped(server)
    finally:
        shutil.rmtree(omni, ignore_errors=True)


def test_the_control_room_shows_a_chain_of_a_database_that_is_there_and_ends_only_its_window(facility, tmp_path):
    become_subreaper()
    ours = set(children_left())  # the database's processes and the chain's
    picture = tmp_path / "facility.png"
    run = subprocess.run(control_room("--tango-host", facility, "--chain", "pelta/chain/1", "--screenshot",
                                      str(picture)),
                         capture_output=True, text=True, timeout=120, env=dict(os.environ, DISPLAY=""))
    assert run.returncode == 0, run.stderr
    assert said(run.stdout, f"TANGO_HOST={facility};") == ["pelta/chain/1 and pelta/stage/1, lab/axis/theta, lab/slit/top"]
    error_reply = "Stage {} answered with an Error reply instead of its position: check the stage, then Refresh."
    rows = shown(run.stdout)
    assert {name: text for name, text in rows.items() if "state" in name or "status" in name} == {
        "Chain state": "ALARM",
        "Chain status": f"Stage 2 is FAULT: {error_reply.format(2)} Stage 3 is FAULT: {error_reply.format(3)}",
        "Stage 1 state": "ON", "Stage 1 status": "The device is in ON state.",
        "Stage 2 state": "FAULT", "Stage 2 status": error_reply.format(2),
        "Stage 3 state": "FAULT", "Stage 3 status": error_reply.format(3),
    }
    assert rows["Stage 1 position"] == rows["Stage 1 dial"] == "12.34 mm" and rows["Stage 1 set point"] == "12.34"
    assert distinct_colours(picture) > 10
    assert set(children_left()) == ours
    assert not os.path.exists(scratch_folder(run.stdout))


@pytest.mark.parametrize("options", [["--stages", "2"], ["--slow", "1"], ["--demo"], ["--stages", "2", "--demo"]])
def test_the_options_of_a_chain_of_its_own_are_refused_with_a_facility_chain(options):
    run = subprocess.run(control_room("--tango-host", "127.0.0.1:10000", *options), capture_output=True, text=True,
                         timeout=60)
    given = " and ".join(option for option in options if option.startswith("--"))
    verb = "are" if " and " in given else "is"
    assert run.returncode == 2
    assert run.stderr.splitlines()[-1] == (f"control-room: error: {given} {verb} only for the control room's own "
                                           "virtual chain; with --tango-host the window shows the facility's chain "
                                           "as it is")
