"""tools/control-room --screenshot: the window shows each stage in its unit,
its State and Status, a picture of it is written, and nothing it started is
left running."""

import ctypes
import os
import subprocess
import sys
import zlib

import pelta_vchain
import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "..")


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


def shown(stdout):
    """What the window showed when it was drawn, row by row, as the control room prints it."""
    rows = {}
    for line in stdout.splitlines():
        if line.startswith("control-room: shown: "):
            name, _, text = line[len("control-room: shown: "):].partition(": ")
            rows[name] = text
    return rows


@pytest.mark.skipif(not os.access("/usr/bin/Xvfb", os.X_OK), reason="needs xvfb and Taurus (tools/deps control-room)")
def test_the_control_room_draws_its_window_and_leaves_nothing_running(tmp_path):
    become_subreaper()
    picture = tmp_path / "room.png"
    # --demo moves stage 1, sends stage 2 beyond its travel and, with --slow, moves stage 1 again.
    run = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "control_room.py"),
                          "--vchain", pelta_vchain.program(), "--server", os.environ["PELTA_TANGO"],
                          "--stages", "2", "--trend", "--slow", "2", "--demo", "--screenshot", str(picture)],
                         capture_output=True, text=True, timeout=240, env=dict(os.environ, DISPLAY=""))
    assert run.returncode == 0, run.stderr
    rows = shown(run.stdout)
    assert rows["Stage 1 position"] == "17.000 mm" and rows["Stage 2 position"] == "-3.50 deg"
    assert rows["Stage 1 dial"] == "17.000 mm"
    assert rows["Stage 1 state"] == "MOVING"
    assert rows["Stage 2 state"] == "ALARM"
    assert rows["Stage 2 status"] == "Requested move of stage 2 is out of range."
    assert rows["Chain state"] == "ALARM" and "Stage 2 is ALARM" in rows["Chain status"]
    # The set point follows the stage (to 17 after the first move, or 22 for the second), never the
    # 12 it started at, left pending for Enter to send again.
    assert rows["Stage 1 set point"] in ("17.000", "22.000") and rows["Stage 2 set point"] == "-3.50"
    assert picture.stat().st_size > 5000
    assert distinct_colours(picture) > 10
    assert children_left() == []
