"""Position files: save_position, recall_position and index_position."""

import os
import stat

import pytest
from pelta_vchain import frame

from conftest import CONFIGURED, DEVICE, NO_REPLY, durations, needs_root

SAVED = "Kestrin positions have been saved to {}.\n"
MOVED = "Kestrin stages have been moved to the positions specified by {}.\n"
INDEXED = "Kestrin stages have been renumbered and programmed \nto the positions specified by {}.\n"
UNOPENED = f"open error 2 No such file or directory\nCould not open RS-232 interface.  Reset permissions on {DEVICE}\n"


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_save_refuses_an_unconfigured_port_and_leaves_the_file_alone(chain, tmp_path):
    kept = tmp_path / "pos.txt"
    kept.write_text("1\n2\n")
    kept.chmod(0o604)
    run = chain("import _pelta\nprint(_pelta.save_position('pos.txt', 2))\n")
    assert run.stdout == "Please configure serial port first with configure().\n-1\n"
    assert kept.read_text() == "1\n2\n" and mode_of(kept) == 0o604
    assert run.sent == []


@pytest.mark.parametrize("umask", [0o077, 0o000])
def test_save_writes_one_line_per_stage_with_bits_0660(chain, tmp_path, umask):
    saved = tmp_path / "pos.txt"
    saved.write_text("999999\n" * 10)
    saved.chmod(0o604)
    run = chain(
        CONFIGURED + f"os.umask({umask})\nprint(_pelta.save_position('pos.txt', 3))\n",
        "--position", "1=5000", "--position", "2=-1000",
    )
    assert run.stdout == SAVED.format("pos.txt") + "1\n"
    assert saved.read_bytes() == b"5000\n-1000\n0\n"
    assert mode_of(saved) == 0o660
    assert run.sent == [frame(n, 60, 0) for n in (1, 2, 3)]


@pytest.mark.parametrize("count", [0, -5])
def test_save_for_no_stage_empties_the_file_and_asks_nobody(chain, tmp_path, count):
    (tmp_path / "pos.txt").write_text("1\n")
    run = chain(CONFIGURED + f"print(_pelta.save_position('pos.txt', {count}))\n")
    assert run.stdout == SAVED.format("pos.txt") + "1\n"
    assert (tmp_path / "pos.txt").read_bytes() == b""
    assert mode_of(tmp_path / "pos.txt") == 0o660
    assert run.sent == []


def test_save_writes_minus_one_for_a_stage_that_does_not_answer(chain, tmp_path):
    run = chain(
        CONFIGURED + "print(_pelta.save_position('pos.txt', 3))\n",
        "--silent", 2, "--position", "1=7", "--position", "3=-2147483648",
    )
    assert run.stdout == NO_REPLY + SAVED.format("pos.txt") + "1\n"
    assert (tmp_path / "pos.txt").read_bytes() == b"7\n-1\n-2147483648\n"


@pytest.mark.parametrize("name", ["missing/pos.txt", "."])
def test_save_to_a_name_that_cannot_be_written(chain, name):
    run = chain(CONFIGURED + f"print(_pelta.save_position({name!r}, 1))\n")
    assert run.stdout == "Please choose another file name.\n-1\n"
    assert run.sent == []


@pytest.mark.parametrize("closed", [0, 1], ids=["stdin", "stdout"])
def test_save_with_a_standard_stream_closed_writes_the_file_and_nothing_else(chain, tmp_path, closed):
    (tmp_path / "pos.txt").write_text("7\n7\n7\n7\n")
    run = chain(
        CONFIGURED
        + f"""
import fcntl
if os.fork() == 0:                   # a daemon's process, with one standard stream closed
    os.close({closed})
    result = _pelta.save_position('pos.txt', 3)
    try:
        fcntl.fcntl({closed}, fcntl.F_GETFD)
        still = "reopened"
    except OSError:
        still = "closed"
    os.write(2, f"result {{result}}, {closed} {{still}}\\n".encode())
    os._exit(0)
os.wait()
""",
        "--silent", 2, "--position", "1=111", "--position", "3=333",
    )
    assert (tmp_path / "pos.txt").read_bytes() == b"111\n-1\n333\n"
    assert f"result 1, {closed} closed\n" in run.stderr
    assert run.stdout == (NO_REPLY + SAVED.format("pos.txt") if closed == 0 else "")


def test_a_save_that_is_killed_while_it_asks_leaves_the_old_file(chain, tmp_path):
    (tmp_path / "pos.txt").write_text("111\n222\n333\n")
    (tmp_path / "pos.txt").chmod(0o604)
    run = chain(
        CONFIGURED
        + """
if os.fork() == 0:
    time.sleep(1)
    os.kill(os.getppid(), 9)
    os._exit(0)
_pelta.save_position('pos.txt', 3)
""",
        "--late", "2=5", check=False,
    )
    assert run.returncode != 0
    assert (tmp_path / "pos.txt").read_text() == "111\n222\n333\n"
    assert mode_of(tmp_path / "pos.txt") == 0o604


def test_save_to_a_fifo_keeps_its_mode(chain, tmp_path):
    os.mkfifo(tmp_path / "fifo", 0o644)
    run = chain(
        CONFIGURED
        + """
if os.fork() == 0:
    with open("fifo", "rb") as fifo, open("got", "wb") as got:
        got.write(fifo.read())
    os._exit(0)
print(_pelta.save_position('fifo', 2))
os.wait()
""",
        "--position", "1=5", "--position", "2=-6",
    )
    assert run.stdout == SAVED.format("fifo") + "1\n"
    assert (tmp_path / "got").read_bytes() == b"5\n-6\n"
    assert mode_of(tmp_path / "fifo") == 0o644


@needs_root
def test_save_to_a_character_device_keeps_its_mode(chain, tmp_path):
    null = tmp_path / "null"
    os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # a copy of the null device, never /dev/null
    os.chmod(null, 0o666)
    run = chain(CONFIGURED + "print(_pelta.save_position('null', 1))\n")
    assert run.stdout == SAVED.format("null") + "1\n"
    assert mode_of(null) == 0o666


def test_save_to_standard_output_prints_the_positions(chain):
    run = chain(
        CONFIGURED + "print(_pelta.save_position('/dev/stdout', 3))\n",
        "--position", "1=5000", "--position", "2=-1000",
    )
    assert run.stdout == "5000\n-1000\n0\n" + SAVED.format("/dev/stdout") + "1\n"


@pytest.mark.parametrize("function", ["save_position", "recall_position", "index_position"])
@pytest.mark.parametrize("count", [256, 300])
def test_a_count_beyond_255_stages_is_refused_before_anything_is_touched(chain, tmp_path, function, count):
    (tmp_path / "pos.txt").write_text("5\n" * 300)
    (tmp_path / "pos.txt").chmod(0o604)
    run = chain(
        CONFIGURED + f"port = _pelta.cvar.fd\nprint(_pelta.{function}('pos.txt', {count}), _pelta.cvar.fd == port)\n"
    )
    assert run.stdout == f"At most 255 stages can be addressed, not {count}\n-1 True\n"
    assert run.sent == []
    assert (tmp_path / "pos.txt").read_text() == "5\n" * 300 and mode_of(tmp_path / "pos.txt") == 0o604


FILL_A_SMALL_DISK = """
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
os.mkdir("small")
assert libc.mount(b"none", b"small", b"tmpfs", 0, b"size=4k") == 0, ctypes.get_errno()
filler = os.open("small/filler", os.O_WRONLY | os.O_CREAT)
try:
    while True:
        os.write(filler, b"x" * 512)
except OSError:
    os.close(filler)
"""


def test_save_reports_a_full_disk(chain):
    run = chain(
        CONFIGURED + FILL_A_SMALL_DISK + "print(_pelta.save_position('small/pos.txt', 3))\n",
        "--position", "1=5000",
    )
    assert run.stdout == "Could not write positions to small/pos.txt: No space left on device\n-1\n"
    assert run.sent == [frame(n, 60, 0) for n in (1, 2, 3)]


def test_save_keeps_what_fits_under_a_file_size_limit(chain, tmp_path):
    run = chain(
        CONFIGURED
        + """
import resource
resource.setrlimit(resource.RLIMIT_FSIZE, (8, resource.RLIM_INFINITY))
print(_pelta.save_position('pos.txt', 3))
""",
        "--position", "1=5000", "--position", "2=-1000",
    )
    assert run.stdout == "Could not write positions to pos.txt: File too large\n-1\n"
    assert (tmp_path / "pos.txt").read_bytes() == b"5000\n-10"
    assert run.sent == [frame(n, 60, 0) for n in (1, 2, 3)]


@pytest.mark.parametrize("function", ["recall_position", "index_position"])
def test_a_missing_file_leaves_the_port_configured_for_save(chain, tmp_path, function):
    run = chain(
        f"""
import _pelta
print(_pelta.{function}('missing.txt', 2), _pelta.cvar.fd > 0)
print(_pelta.save_position('pos.txt', 1))
""",
        "--position", "1=3",
    )
    assert run.stdout == "File name invalid\n-1 True\n" + SAVED.format("pos.txt") + "1\n"
    assert run.sent == [frame(1, 60, 0)]


@pytest.mark.parametrize("function", ["recall_position", "index_position"])
def test_a_port_that_cannot_be_opened_leaves_save_refusing(chain, tmp_path, function):
    (tmp_path / "pos.txt").write_text("1\n")
    run = chain(
        f"""
import _pelta
print(_pelta.{function}('pos.txt', 1), _pelta.cvar.fd)
print(_pelta.save_position('pos.txt', 1))
""",
        "--hide-device",
    )
    assert run.stdout == UNOPENED + "-1 -1\nPlease configure serial port first with configure().\n-1\n"
    assert (tmp_path / "pos.txt").read_text() == "1\n"


def test_recall_moves_each_stage_to_its_line_and_uses_only_the_lines_asked_for(chain, tmp_path):
    (tmp_path / "pos.txt").write_text("100\n  -200 mm\n+300\nnot a number\n")
    run = chain(CONFIGURED + "print(_pelta.recall_position('pos.txt', 3))\n", "--stages", 4)
    assert run.stdout == MOVED.format("pos.txt") + "1\n"
    assert run.sent == [frame(1, 20, 100), frame(2, 20, -200), frame(3, 20, 300)]


def test_recall_goes_on_after_a_refusal_and_a_stage_that_does_not_answer(chain, tmp_path):
    (tmp_path / "pos.txt").write_text("5\n500\n7\n8\n")
    run = chain(
        CONFIGURED + "print(_pelta.recall_position('pos.txt', 4))\n",
        "--stages", 4, "--range", "2=0:10", "--silent", 3,
    )
    assert run.stdout == (
        "Requested move of stage 2 is out of range.\n" + NO_REPLY + MOVED.format("pos.txt") + "1\n"
    )
    assert run.sent == [frame(1, 20, 5), frame(2, 20, 500), frame(3, 20, 7), frame(4, 20, 8)]


def test_recall_with_no_stage_sets_up_the_port_and_moves_nothing(chain, tmp_path):
    (tmp_path / "empty.txt").write_text("")
    run = chain("import _pelta\nprint(_pelta.recall_position('empty.txt', 0), _pelta.cvar.fd > 0)\n")
    assert run.stdout == MOVED.format("empty.txt") + "1 True\n"
    assert run.sent == []


def test_recall_reads_a_pipe_no_further_than_its_stages(chain):
    run = chain(
        CONFIGURED
        + """
os.mkfifo("positions")
if os.fork() == 0:                   # another process: the library holds the interpreter
    os.close(1), os.close(2)
    pipe = os.open("positions", os.O_WRONLY)
    os.write(pipe, b"10\\n20\\n")
    time.sleep(5)                    # the writer stays: a read of line 3 would wait
    os._exit(0)
print(timed(_pelta.recall_position, "positions", 2))
"""
    )
    assert run.stdout == MOVED.format("positions") + "1\n"
    assert durations(run)[0] < 2


def test_index_writes_its_frames_back_to_back_and_reads_nothing(chain, tmp_path):
    (tmp_path / "pos.txt").write_text("100\n-5\n")
    run = chain(
        CONFIGURED + "print(timed(_pelta.index_position, 'pos.txt', 2))\n",
        "--silent", 1, "--silent", 2,
    )
    assert run.stdout == INDEXED.format("pos.txt") + "1\n"
    assert run.sent == [bytes([1, 45, 100, 0, 0, 0]), bytes([2, 45, 251, 255, 255, 255])]
    assert durations(run)[0] < 0.5


def test_index_reaches_every_device_number_up_to_255(chain, tmp_path):
    (tmp_path / "pos.txt").write_text("".join(f"{n}\n" for n in range(1, 256)))
    run = chain(CONFIGURED + "print(_pelta.index_position('pos.txt', 255))\n", "--stages", 0)
    assert run.stdout == INDEXED.format("pos.txt") + "1\n"
    assert run.sent == [frame(n, 45, n) for n in range(1, 256)]


def test_index_converts_each_line_as_the_reader_does(chain, tmp_path):
    lines = ["  +42mm", "1234\r", "0099", "", "abc", "0x1F", "3000000000", "-3000000000",
             "7 " + "x" * 4094, "", "-12"]
    (tmp_path / "pos.txt").write_text("\n".join(lines))   # the last line without its newline
    run = chain(CONFIGURED + f"print(_pelta.index_position('pos.txt', {len(lines)}))\n", "--stages", 0)
    values = [42, 1234, 99, 0, 0, 0, 2**31 - 1, -(2**31), 7, 0, -12]
    assert run.sent == [frame(n, 45, value) for n, value in enumerate(values, start=1)]


@pytest.mark.parametrize("function", ["recall_position", "index_position"])
@pytest.mark.parametrize("name, line", [("/dev/zero", 1), ("long.txt", 2)])
def test_a_line_longer_than_4096_characters_refuses_the_file_at_once(chain, tmp_path, function, name, line):
    (tmp_path / "long.txt").write_text("1\n" + "2" * 4097 + "\n3\n")
    run = chain(CONFIGURED + f"print(timed(_pelta.{function}, {name!r}, 3))\n")
    assert run.stdout == f"Position file {name} line {line} is longer than 4096 characters\n-1\n"
    assert run.sent == []
    assert durations(run)[0] < 1


@pytest.mark.parametrize("function", ["recall_position", "index_position"])
def test_a_file_that_falls_short_sends_nothing(chain, tmp_path, function):
    (tmp_path / "pos.txt").write_text("1\n2\n")
    run = chain(CONFIGURED + f"print(_pelta.{function}('pos.txt', 3), _pelta.cvar.fd > 0)\n")
    assert run.stdout == "Position file pos.txt holds 2 positions, fewer than the 3 stages asked for\n-1 True\n"
    assert run.sent == []


@pytest.mark.parametrize("function", ["recall_position", "index_position"])
def test_a_name_that_opens_but_cannot_be_read_sends_nothing(chain, function):
    run = chain(CONFIGURED + f"print(_pelta.{function}('.', 1))\n")
    assert run.stdout == "File name invalid\n-1\n"
    assert run.sent == []


def test_a_long_file_name_is_printed_whole(chain, tmp_path):
    folder = "/".join(["d" * 200] * 6)
    os.makedirs(tmp_path / folder)
    name = folder + "/pos.txt"
    run = chain(CONFIGURED + f"print(_pelta.save_position({name!r}, 0))\n")
    assert run.stdout == SAVED.format(name) + "1\n"
    assert len(name) > 1000


@pytest.mark.parametrize("name", ["pathlib.Path('pos.txt')", "b'pos.txt'", "'pos.txt'"])
def test_file_names_come_as_open_takes_them(chain, tmp_path, name):
    run = chain(CONFIGURED + f"import pathlib\nprint(_pelta.save_position({name}, 1))\n", "--position", "1=9")
    assert run.stdout == SAVED.format("pos.txt") + "1\n"
    assert (tmp_path / "pos.txt").read_text() == "9\n"


@pytest.mark.parametrize("encoding", [None, "utf-8:strict"], ids=["default", "strict stdout"])
def test_a_name_that_is_not_utf8_is_still_printed(chain, tmp_path, encoding):
    env = {"PYTHONIOENCODING": encoding} if encoding else {}
    run = chain(CONFIGURED + "print('first')\nprint(_pelta.save_position(b'pos\\xff.txt', 0))\n", env=env)
    assert run.stdout == "first\n" + SAVED.format(os.fsdecode(b"pos\xff.txt")) + "1\n"
    assert os.path.exists(os.fsencode(tmp_path) + b"/pos\xff.txt")
