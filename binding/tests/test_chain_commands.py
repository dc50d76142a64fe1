"""The chain commands: restart and renumber, through device 0."""

import pytest
from pelta_vchain import frame

from conftest import CONFIGURED, REFUSAL, durations

QUERIES = [frame(n, 60, 0) for n in range(1, 256)]


def test_both_refuse_a_port_that_is_not_configured_without_pausing(chain):
    run = chain(
        "import time, _pelta\n"
        "start = time.monotonic()\n"
        "print(_pelta.restart(), _pelta.renumber(), time.monotonic() - start < 0.5)\n"
    )
    assert run.stdout == REFUSAL * 2 + "-1 -1 True\n"
    assert run.sent == []


@pytest.mark.parametrize("stages, left_unread", [(3, 18), (0, 0)])
def test_restart_sends_reset_pauses_and_reads_nothing(chain, stages, left_unread):
    run = chain(
        CONFIGURED
        + f"""
print(timed(_pelta.restart))
print(len(os.read(_pelta.cvar.fd, 64)) if {stages} else 0)   # with no stage, a read would wait 10 s
""",
        "--stages", stages,
    )
    # Every stage echoes the Reset frame; restart leaves the echoes queued.
    assert run.stdout == f"1\n{left_unread}\n"
    assert run.sent == [frame(0, 0, 0)]
    assert 2.0 <= durations(run)[0] < 2.3


def test_renumber_counts_three_stages_and_ends_on_silence(chain):
    run = chain(CONFIGURED + "print(timed(_pelta.renumber))\n", "--stages", 3, "--number", "1=9")
    assert run.stdout == "3\n"
    assert run.sent == [frame(0, 2, 0)] + QUERIES[:4]
    assert 12.0 <= durations(run)[0] < 12.6


def test_renumber_with_no_stage_answering_counts_none(chain):
    run = chain(CONFIGURED + "print(timed(_pelta.renumber))\n", "--stages", 0)
    assert run.stdout == "0\n"
    assert run.sent == [frame(0, 2, 0), frame(1, 60, 0)]
    assert 12.0 <= durations(run)[0] < 12.5


def test_renumber_counts_an_error_answer(chain):
    # A script's first entry answers the Renumber broadcast, the second the query.
    run = chain(CONFIGURED + "print(_pelta.renumber())\n", "--stages", 3, "--script", "2=-,02ff00000000")
    assert run.stdout == "3\n"


def test_renumber_ends_on_an_answer_whose_byte_1_is_zero_and_never_reads_the_pause(chain):
    run = chain(
        CONFIGURED + "print(timed(_pelta.renumber))\n",
        "--stages", 3,
        # Stage 1 answers the broadcast with byte 1 zero: read, it would end the count at 0.
        "--script", "1=010000000000",
        "--script", "2=-,020000000000",
    )
    assert run.stdout == "1\n"
    assert run.sent == [frame(0, 2, 0), frame(1, 60, 0), frame(2, 60, 0)]
    assert durations(run)[0] < 2.5


def test_renumber_stops_at_255_stages_and_never_asks_device_0(chain):
    run = chain(CONFIGURED + "print(_pelta.renumber())\n", "--stages", 255)
    assert run.stdout == "255\n"
    assert run.sent == [frame(0, 2, 0)] + QUERIES
