"""The single-stage commands: home, absolute_position, move_absolute,
move_relative, set_position and command."""

import pytest
from pelta_vchain import frame

from conftest import CONFIGURED, DEVICE, NO_REPLY, REFUSAL, durations

CALLS = [
    "home(1)",
    "absolute_position(1)",
    "move_absolute(1, 5)",
    "move_relative(1, 5)",
    "set_position(1, 5)",
    "command(1, 20, 5)",
]


def test_every_command_refuses_a_port_that_is_not_configured(chain):
    run = chain(
        "import _pelta\n"
        + f"calls = {CALLS!r}\n"
        + """
for descriptor in (0, -1, None):
    if descriptor is None:
        _pelta.configure()          # fails: the device is hidden
    else:
        _pelta.cvar.fd = descriptor
    for call in calls:
        print(eval("_pelta." + call))
""",
        "--hide-device",
    )
    refusals = (REFUSAL + "-1\n") * 6
    assert run.stdout == refusals * 2 + "open error 2 No such file or directory\n" + refusals
    assert run.sent == []


def test_each_command_sends_exactly_its_frame(chain):
    run = chain(
        CONFIGURED
        + """
print(_pelta.move_absolute(2, 5000))
print(_pelta.move_relative(1, -1))
print(_pelta.absolute_position(3))
print(_pelta.set_position(2, -1000))
print(_pelta.command(1, 276, 5))
print(_pelta.move_absolute(257, 2**31 - 1))
print(_pelta.absolute_position(-1))
print(_pelta.move_absolute(2, -2**31))
print(_pelta.command(2, 99, 2**32 - 1))
print(_pelta.home(0))
""",
        "--stages", 4, "--position", "3=42", "--number", "4=255", "--position", "4=-7",
    )
    assert run.sent == [
        frame(2, 20, 5000),
        frame(1, 21, -1),
        frame(3, 60, 0),
        frame(2, 45, -1000),
        frame(1, 20, 5),  # command number 276 is 20 on the wire
        frame(1, 20, 2**31 - 1),  # stage 257 is device 1
        frame(255, 60, 0),
        frame(2, 20, -(2**31)),
        frame(2, 99, -1),  # an unsigned data word loses no bit
        frame(0, 1, 0),
    ]
    assert run.stdout == "1\n1\n42\n1\nReturned signal is: \n 1 20 5\n1\n1\n-7\n1\nReturned signal is: \n 2 99 -1\n1\n1\n"


@pytest.mark.parametrize(
    "call, reply, printed",
    [
        ("move_absolute(1, 5)", "000005000000", NO_REPLY + "-1"),
        ("set_position(1, 5)", "000000000000", NO_REPLY + "-1"),
        ("move_relative(1, 5)", "00ff00000000", "Requested move of stage 1 is out of range.\n-1"),
        ("move_absolute(257, 5)", "01ff00000000", "Requested move of stage 257 is out of range.\n-1"),
        ("set_position(257, 5)", "01ff00000000", "Requested position setting of stage 257 is out of range.\n-1"),
        ("move_absolute(1, 5)", "010000000000", "1"),
        ("set_position(1, 5)", "010000000000", "1"),
        ("absolute_position(1)", "010000000000", "0"),
        ("absolute_position(1)", "033c18fcffff", "-1000"),
        ("absolute_position(1)", "013cffffffff", "-1"),
        ("absolute_position(1)", "013c00000080", "-2147483648"),
        ("absolute_position(1)", "013cffffff7f", "2147483647"),
        ("absolute_position(1)", "03ff18fcffff", "-1000"),
        ("absolute_position(1)", "00ff05000000", "5"),
        ("absolute_position(1)", "000005000000", NO_REPLY + "-1"),
        ("command(1, 60, 0)", "013c88130000", "Returned signal is: \n 1 60 5000\n1"),
        ("command(1, 60, 0)", "01ff88130000", "Returned signal is: \n 1 255 5000\n1"),
        ("command(1, 60, 0)", "c8fe18fcffff", "Returned signal is: \n 200 254 -1000\n1"),
        ("command(1, 60, 0)", "000005000000", NO_REPLY + "-1"),
        ("home(1)", "000000000000", "1"),
    ],
)
def test_replies_are_classified_and_reported(chain, call, reply, printed):
    run = chain(CONFIGURED + f"print(_pelta.{call})\n", "--script", f"1={reply}")
    assert run.stdout == printed + "\n"


@pytest.mark.parametrize("call", CALLS)
def test_a_silent_stage_costs_the_whole_ten_seconds(chain, call):
    run = chain(CONFIGURED + f"print(timed(lambda: _pelta.{call}))\n", "--silent", 1)
    assert run.stdout == ("1\n" if call.startswith("home") else NO_REPLY + "-1\n")
    assert 10.0 <= durations(run)[0] < 10.5


def test_a_reply_within_the_ten_seconds_is_taken(chain):
    run = chain(CONFIGURED + "print(timed(_pelta.absolute_position, 1))\n", "--late", "1=9.5", "--position", "1=77")
    assert run.stdout == "77\n"
    assert 9.5 <= durations(run)[0] < 10.0


def test_a_late_reply_is_dropped_by_the_next_exchanges_flush(chain):
    run = chain(
        CONFIGURED
        + """
print(_pelta.absolute_position(1))
time.sleep(1.5)                      # the late reply arrives meanwhile
print(_pelta.absolute_position(2))
""",
        "--late", "1=11", "--position", "1=111", "--position", "2=222",
    )
    assert run.stdout == NO_REPLY + "-1\n222\n"
    assert [piece.note for piece in run.replies] == ["1 Return Current Position 111", "2 Return Current Position 222"]


def test_a_reply_in_two_pieces_is_read_whole(chain):
    run = chain(
        CONFIGURED + "print(_pelta.absolute_position(1), _pelta.absolute_position(2))\n",
        "--split", "1=3:200", "--position", "1=-1000", "--position", "2=5",
    )
    assert run.stdout == "-1000 5\n"


def test_what_comes_after_the_deadline_reads_as_zero_and_stays_queued(chain):
    run = chain(
        CONFIGURED
        + """
print(timed(_pelta.absolute_position, 1))
time.sleep(1)
print(os.read(_pelta.cvar.fd, 16).hex())
""",
        "--split", "1=2:10500", "--position", "1=-1000",
    )
    # Bytes 1, 60 arrived in time: an answer whose data field reads as 0.
    assert run.stdout == "0\n18fcffff\n"
    assert 10.0 <= durations(run)[0] < 10.5


def test_set_position_for_stage_0_sends_its_frame_and_reads_nothing(chain):
    run = chain(
        CONFIGURED + "print(timed(_pelta.set_position, 0, 0))\n",
        "--silent", 1, "--silent", 2, "--silent", 3,
    )
    assert run.stdout == "Please use save_position(filename) to save all axes' postions to a file\n-1\n"
    assert run.sent == [frame(0, 45, 0)]
    assert durations(run)[0] < 0.5


def test_set_position_for_stage_256_reads_and_tests_the_reply(chain):
    run = chain(CONFIGURED + "print(_pelta.set_position(256, 0))\n")
    assert run.stdout == "1\n"
    assert run.sent == [frame(0, 45, 0)]


def test_home_takes_bytes_already_waiting_and_returns_at_once(chain):
    run = chain(
        CONFIGURED
        + """
time.sleep(1)                        # the stray bytes arrive meanwhile
print(timed(_pelta.home, 1))
print(os.read(_pelta.cvar.fd, 16).hex())
""",
        "--silent", 1, "--inject", "0.3=aabbccddeeff0011",
    )
    assert run.stdout == "1\n0011\n"
    assert durations(run)[0] < 0.2


@pytest.mark.parametrize("silent", ["a pipe", "a tty that waits for a byte"])
def test_home_on_a_line_that_never_answers_returns_after_10_seconds(chain, silent):
    setup = (
        "port, _ = os.pipe()"
        if silent == "a pipe"
        else "import termios\nport = _pelta.cvar.fd\n"
        "settings = termios.tcgetattr(port)\nsettings[6][termios.VMIN] = 1\nsettings[6][termios.VTIME] = 0\n"
        "termios.tcsetattr(port, termios.TCSANOW, settings)"
    )
    run = chain(CONFIGURED + setup + "\n_pelta.cvar.fd = port\nprint(timed(_pelta.home, 1))\n", "--silent", 1)
    assert run.stdout == "1\n"
    assert 10.0 <= durations(run)[0] < 10.5


def test_a_descriptor_stored_through_cvar_is_the_port(chain):
    run = chain(
        f"""
import os, tty, _pelta
os.dup2(os.open({DEVICE!r}, os.O_RDWR | os.O_NOCTTY), 7)
tty.setraw(7)
_pelta.cvar.fd = 7
print(_pelta.absolute_position(1))
_pelta.cvar.fd = 0
print(_pelta.absolute_position(1))
""",
        "--position", "1=31",
    )
    assert run.stdout == "31\n" + REFUSAL + "-1\n"
    assert run.sent == [frame(1, 60, 0)]
