"""A chain on this process's own port: how it holds the port, waits, stops,
reads and writes position files, and what it logs."""

import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from typing import Any, Callable, List

import pytest

import pelta
from conftest import as_bytes
from pelta.frames import frame

LocalChain = Callable[..., pelta.VirtualChain]


def wait_until(condition: Callable[[], bool], within: float = 5.0) -> bool:
    until = time.monotonic() + within
    while time.monotonic() < until:
        if condition():
            return True
        time.sleep(0.005)
    return condition()


def in_thread(act: Callable[[], Any]) -> "tuple[threading.Thread, List[BaseException]]":
    raised: List[BaseException] = []

    def run() -> None:
        try:
            act()
        except BaseException as failure:  # noqa: B902 - the test looks at it
            raised.append(failure)

    thread = threading.Thread(target=run)
    thread.start()
    return thread, raised


# ------------------------------------------------------------------ the port

def test_a_second_holder_is_told_who_holds_the_port(local_chain: LocalChain) -> None:
    chain = local_chain(1)
    chain.close()  # this process lets the port go; another takes it
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys, pelta
        chain = pelta.Chain({chain.device!r})
        print("holding", flush=True)
        sys.stdin.read()
        """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ))
    try:
        assert holder.stdout is not None
        assert holder.stdout.readline() == b"holding\n"
        with pytest.raises(pelta.PortBusy) as busy:
            pelta.Chain(chain.device)
        assert busy.value.holders == (holder.pid,)
        assert isinstance(busy.value, OSError)
        assert str(busy.value) == (f"{chain.device} is held by process {holder.pid} (a pelta-tango server?), which "
                                   "shares it with nobody: ask that server to move the stages, or stop it first")
    finally:
        assert holder.stdin is not None
        holder.stdin.close()
        holder.wait(10)


def test_a_port_that_cannot_be_opened_says_why(tmp_path: Any) -> None:
    with pytest.raises(pelta.PortError) as failed:
        pelta.Chain(str(tmp_path / "no-such-port"))
    assert failed.value.errno == 2
    assert str(failed.value) == "open error 2 No such file or directory"
    assert not isinstance(failed.value, pelta.PortBusy)


# ------------------------------------------------------------------- waiting

def test_another_thread_runs_throughout_a_wait(local_chain: LocalChain) -> None:
    chain = local_chain(2, silent=[2], timeout=3.0)
    waiting, raised = in_thread(lambda: chain[2].steps)
    assert wait_until(lambda: frame(2, 60, 0) in chain.sent())
    counted = sum(1 for _ in range(100000))  # only a thread that holds the interpreter lock counts
    assert counted == 100000 and waiting.is_alive()
    waiting.join(10)
    assert isinstance(raised[0], pelta.NoReply)


def test_cancel_ends_the_wait_at_once_and_the_owed_reply_is_kept_apart(local_chain: LocalChain) -> None:
    chain = local_chain(1, positions={1: 5}, late={1: 1.0}, timeout=5.0)
    moving, raised = in_thread(lambda: chain[1].move_to(40))
    assert wait_until(lambda: frame(1, 20, 40) in chain.sent())
    cancelled = time.monotonic()
    chain.cancel()
    moving.join(5)
    assert not moving.is_alive() and time.monotonic() - cancelled < 0.5
    assert isinstance(raised[0], pelta.Cancelled)
    # The move's reply is still owed: the question waits for it, then takes its own answer.
    assert chain[1].steps == 40
    assert chain.sent() == as_bytes([(1, 20, 40), (1, 60, 0)])
    assert [piece.data for piece in chain.frames() if not piece.to_chain] == as_bytes([(1, 20, 40), (1, 60, 40)])


def test_ctrl_c_ends_a_wait_with_keyboard_interrupt(local_chain: LocalChain, tmp_path: Any) -> None:
    chain = local_chain(1, silent=[1])
    device = chain.device
    chain.close()
    script = textwrap.dedent(f"""
        import time, pelta
        chain = pelta.Chain({device!r}, timeout=10)
        try:
            chain[1].steps
        except KeyboardInterrupt:
            print(time.monotonic(), flush=True)
        """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, env=dict(os.environ))
    try:
        assert wait_until(lambda: frame(1, 60, 0) in chain.sent(), 10)
        interrupted = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=10)
        assert float(out) - interrupted < 1.0  # not the stage's 10 s
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_calls_from_several_threads_take_turns(local_chain: LocalChain) -> None:
    chain = local_chain(3)
    futures = [chain[stage].move_to(stage * 10, wait=False) for stage in (1, 2, 3)]
    threads = [in_thread(lambda stage=stage: chain[stage].steps) for stage in (1, 2, 3)]
    assert [future.result(10) for future in futures] == [10.0, 20.0, 30.0]
    for thread, raised in threads:
        thread.join(10)
        assert not raised
    sent = chain.sent()
    # Each move's question comes right after its move: no other exchange between them.
    for stage in (1, 2, 3):
        at = sent.index(frame(stage, 20, stage * 10))
        assert sent[at + 1] == frame(stage, 60, 0)


# ------------------------------------------------------------ position files

def test_save_writes_nothing_when_a_stage_does_not_answer(local_chain: LocalChain, tmp_path: Any) -> None:
    chain = local_chain(3, positions={1: 5}, silent=[3])
    saved = tmp_path / "positions.txt"
    saved.write_text("1\n2\n3\n")
    with pytest.raises(pelta.NoReply) as silent:
        chain.save(str(saved), 3)
    assert silent.value.stage == 3
    assert str(silent.value) == f"Positions not saved: stage 3 did not answer; '{saved}' keeps what it held."
    assert saved.read_text() == "1\n2\n3\n"
    assert chain.save(str(saved), 2) == {1: 5, 2: 0}
    assert saved.read_text() == "5\n0\n"
    assert os.stat(saved).st_mode & 0o777 == 0o660


@pytest.mark.parametrize("text, line, message", [
    ("10\n2x\n", 2, "Position file {} line 2 is not a whole number within 32 bits: nothing was sent."),
    ("10\n2147483648\n", 2, "Position file {} line 2 is not a whole number within 32 bits: nothing was sent."),
    ("10\n", None, "Position file {} holds 1 positions, fewer than the 2 stages asked for"),
], ids=["not_a_number", "beyond_32_bits", "too_few"])
def test_a_bad_position_file_sends_nothing(local_chain: LocalChain, tmp_path: Any, text: str, line: Any,
                                           message: str) -> None:
    chain = local_chain(2)
    path = tmp_path / "bad.txt"
    path.write_text(text)
    with pytest.raises(pelta.PositionFileError) as bad:
        chain.recall(str(path), 2)
    assert str(bad.value) == message.format(path)
    assert (bad.value.path, bad.value.line) == (str(path), line)
    assert chain.sent() == []


def test_recall_and_index_move_and_set_every_stage(local_chain: LocalChain, tmp_path: Any) -> None:
    chain = local_chain(2)
    path = tmp_path / "good.txt"
    path.write_text("-7\n12\n")
    assert chain.recall(str(path), 2) == {1: -7, 2: 12}
    assert chain.index(str(path), 2) == {1: -7, 2: 12}
    assert chain.sent() == as_bytes([(1, 20, -7), (2, 20, 12), (1, 60, 0), (2, 60, 0),
                                     (1, 45, -7), (2, 45, 12), (1, 60, 0), (2, 60, 0)])


def test_a_recall_goes_by_each_stages_backlash(local_chain: LocalChain, tmp_path: Any) -> None:
    chain = local_chain(2, positions={2: 20})
    chain[2].steps
    chain[1].backlash = chain[2].backlash = 10.0
    path = tmp_path / "back.txt"
    path.write_text("-7\n30\n")
    before = len(chain.sent())
    # Stage 1 was never asked: its move is taken as one against the backlash.
    assert chain.recall(str(path), 2) == {1: -7, 2: 30}
    assert chain.sent()[before:] == as_bytes([(1, 20, -17), (1, 20, -7), (2, 20, 30), (1, 60, 0), (2, 60, 0)])


def test_a_recall_beyond_the_limits_sends_nothing(local_chain: LocalChain, tmp_path: Any) -> None:
    chain = local_chain(2)
    chain[2].limits = (0.0, 10.0)
    path = tmp_path / "far.txt"
    path.write_text("0\n11\n")
    with pytest.raises(pelta.OutOfLimits) as far:
        chain.recall(str(path), 2)
    assert str(far.value) == (f"Position file {path} line 2 refused. Stage 2 may not go to step 11: its maximum "
                              "is 10 (Stage.limits). Nothing was sent.")
    assert chain.sent() == []


# ------------------------------------------------------- what it shows, logs

def test_every_frame_is_logged_and_nothing_printed(local_chain: LocalChain, caplog: Any, capfd: Any) -> None:
    chain = local_chain(2, positions={1: 1200}, silent=[2])
    with caplog.at_level(logging.DEBUG, logger="pelta"):
        chain[1].steps
        with pytest.raises(pelta.NoReply):
            chain[2].steps
    assert [record.getMessage() for record in caplog.records] == [
        "→ 01 3c 00 00 00 00  1 Return Current Position 0",
        "← 01 3c b0 04 00 00  1 Return Current Position 1200",
        "→ 02 3c 00 00 00 00  2 Return Current Position 0",
        "← no reply from 2 within 0.3 s",
    ]
    assert capfd.readouterr() == ("", "")


def test_a_lost_position_is_logged_and_shown(local_chain: LocalChain, caplog: Any) -> None:
    chain = local_chain(1, positions={1: 300}, reset={1: 1})
    stage = chain[1]
    assert stage.steps == 300
    with caplog.at_level(logging.WARNING, logger="pelta"):
        assert stage.steps == 0
    assert [record.getMessage() for record in caplog.records] == [
        "Stage 1 answered step 0 where it stood at step 300, and no operation of the server's put it there: its "
        "position and calibration may be lost (a power cycle of its controller, or a reset by another hand). Home "
        "it, or set its position (DefinePosition, SetUserPosition)."]
    assert "its position may be lost" in repr(stage) and not stage.homed
    stage.home()
    assert "may be lost" not in repr(stage) and stage.homed


def test_repr_shows_what_is_known_without_asking(local_chain: LocalChain) -> None:
    chain = local_chain(1, positions={1: 800})
    stage = chain[1]
    stage.step_per_unit = 400
    stage.unit = "mm"
    assert repr(stage) == (f"<pelta.Stage 1 of {chain.device}: not asked yet; step_per_unit=400, sign=1, offset=0 mm, "
                           "limits=(None, None), homed=False>")
    stage.steps
    assert "at step 800 (2)" in repr(stage)
    assert chain.sent() == as_bytes([(1, 60, 0)])


@pytest.mark.parametrize("value, message", [
    (0.0, "Step_per_unit"), (float("inf"), "Step_per_unit"), (float("nan"), "Step_per_unit"),
])
def test_coordinates_that_are_no_coordinates_are_refused(local_chain: LocalChain, value: float, message: str) -> None:
    stage = local_chain(1)[1]
    with pytest.raises(ValueError) as refused:
        stage.step_per_unit = value
    assert message in str(refused.value)
    assert stage.step_per_unit == 1.0


def test_every_public_name_says_what_it_does() -> None:
    undocumented = [name for name in pelta.__all__ if not (getattr(pelta, name).__doc__ or "").strip()]
    assert undocumented == []
    assert "user units" in (pelta.Stage.move_to.__doc__ or "")
    assert "OutOfLimits" in (pelta.Stage.move_to.__doc__ or "")


def test_the_shell_command(local_chain: LocalChain, tmp_path: Any) -> None:
    chain = local_chain(2, positions={1: 42}, silent=[2])
    device = chain.device
    chain.close()

    def run(*arguments: str) -> "subprocess.CompletedProcess[str]":
        return subprocess.run([sys.executable, "-m", "pelta", "--device", device, "--timeout", "0.3", *arguments],
                              capture_output=True, text=True, timeout=30, env=dict(os.environ))

    assert (run("status", "1").returncode, run("status", "1").stdout) == (0, "stage 1: 42 (step 42)\n")
    moved = run("move", "1", "7")
    assert (moved.returncode, moved.stdout, moved.stderr) == (0, "stage 1: 7\n", "")
    silent = run("move", "2", "7")
    assert (silent.returncode, silent.stdout, silent.stderr) == (1, "", "pelta: Requested actuator did not reply\n")
    missing = run("recall", str(tmp_path / "none.txt"), "1")
    assert (missing.returncode, missing.stderr) == (1, f"pelta: {tmp_path / 'none.txt'}: File name invalid\n")
    assert run("nonsense").returncode == 2
