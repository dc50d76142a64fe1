"""The chain that pelta-tango serves, through pelta.connect(): a real
server on a virtual chain, the exact frames that reached the stages, and the
server's own texts in the package's exceptions."""

import concurrent.futures
import os
import threading

import pelta
import pelta.tango
import pytest
from pelta_vchain import frame

from conftest import wait_for

SILENT = "Stage {} did not answer within 10 s: check its cable and power, then Refresh."
CUT = ("Stage {} may have acted on a frame whose exchange was cut short (Abort): it is being asked where it is. "
       "Abort: nothing waited; the wait for the move on the line was cut, but a frame already sent stays sent: the "
       "stage still finishes what it got (the stages have no command that stops a move).")


# ------------------------------------------------------------- moving
def test_a_move_returns_the_position_reported_after_move_absolute_then_the_question(tango_chain):
    chain = tango_chain(stages=2)
    assert chain[2].move_to(1200) == 1200.0
    assert tango_chain.sent() == [frame(2, 20, 1200), frame(2, 60, 0)]
    assert chain[2].move_to(-7) == -7.0
    assert tango_chain.sent()[2:] == [frame(2, 20, -7), frame(2, 60, 0)]


@pytest.mark.parametrize("operation, sent, shown", [
    (lambda stage: stage.move_by(-40), [frame(1, 21, -40), frame(1, 60, 0)], 60.0),
    (lambda stage: stage.define(77), [frame(1, 45, 77), frame(1, 60, 0)], 77.0),
    (lambda stage: stage.home(), [frame(1, 1, 0), frame(1, 60, 0)], 0.0),
    (lambda stage: stage.steps, [frame(1, 60, 0)], 100),
    (lambda stage: stage.position, [frame(1, 60, 0)], 100.0),
])
def test_each_operation_sends_its_frame_and_returns_what_the_stage_then_reports(tango_chain, operation, sent, shown):
    chain = tango_chain(positions={1: 100})
    result = operation(chain[1])
    assert result == shown and type(result) is type(shown)
    assert tango_chain.sent() == sent


@pytest.mark.parametrize("step_per_unit, sign, offset, target, step", [
    (400, 1, 0, 1.5, 600),
    (400, -1, 0, 1.5, -600),
    (2, 1, 10, 12.25, 5),  # 4.5 steps: ties away from zero
    (-0.5, 1, 0, -3, 2),
])
def test_a_move_in_user_units_goes_to_the_nearest_step(tango_chain, step_per_unit, sign, offset, target, step):
    chain = tango_chain()
    stage = chain[1]
    stage.step_per_unit, stage.sign, stage.offset = step_per_unit, sign, offset
    assert (stage.step_per_unit, stage.sign, stage.offset) == (step_per_unit, sign, offset)
    reported = sign * step / step_per_unit + offset
    assert stage.move_to(target) == reported
    assert stage.steps == step
    assert stage.position == reported
    assert tango_chain.sent() == [frame(1, 20, step), frame(1, 60, 0), frame(1, 60, 0), frame(1, 60, 0)]


# -------------------------------------------------------------- refusals
@pytest.mark.parametrize("server_limits, client_limits, target, refusal", [
    ({1: (0, 1000)}, None, 5000, "Stage 1 may not go to 5000: its maximum is step 1000 (--limits)."),
    ({}, (-5.0, 25.0), 30, "Stage 1 may not go to 30: its maximum is 25 (Position's max_value)."),
    ({}, (-5.0, 25.0), -5.5, "Stage 1 may not go to -5.5: its minimum is -5 (Position's min_value)."),
    ({}, None, 1e12, "Stage 1 may not go to 1e+12: its step would lie beyond the frame's 32 bits."),
])
def test_a_move_beyond_the_limits_is_refused_with_nothing_sent(tango_chain, server_limits, client_limits, target,
                                                                 refusal):
    chain = tango_chain(limits=server_limits)
    stage = chain[1]
    if client_limits:
        stage.step_per_unit = 4
        stage.limits = client_limits
    with pytest.raises(pelta.OutOfLimits) as refused:
        stage.move_to(target)
    assert str(refused.value) == refusal
    assert tango_chain.sent() == []


def test_a_silent_stage_raises_no_reply_with_the_servers_words(tango_chain):
    chain = tango_chain(stages=2, silent=[2])
    with pytest.raises(pelta.NoReply) as silent:
        chain[2].move_to(10)  # the server waits its 10 s: longer than the renewal of the subscriptions
    assert (str(silent.value), silent.value.stage) == (SILENT.format(2), 2)
    assert isinstance(silent.value, TimeoutError)
    assert tango_chain.sent() == [frame(2, 20, 10)]
    # Its position is not known now, so a relative move is refused before the line.
    with pytest.raises(pelta.PositionUnknown) as unknown:
        chain[2].move_by(1)
    assert str(unknown.value) == ("Stage 2's position is not known, and a relative move needs it: Refresh the "
                                  "stage first.")
    assert tango_chain.sent() == [frame(2, 20, 10)]


@pytest.mark.parametrize("operation, command, refusal, sent", [
    (lambda stage: stage.move_to(500), 20, "Requested move of stage 1 is out of range.", [frame(1, 20, 500)]),
    (lambda stage: stage.move_by(-150), 21, "Requested move of stage 1 is out of range.", [frame(1, 21, -150)]),
])
def test_a_move_the_stage_refuses_raises_refused(tango_chain, operation, command, refusal, sent):
    chain = tango_chain(ranges={1: (-100, 100)})
    with pytest.raises(pelta.Refused) as refused:
        operation(chain[1])
    assert (str(refused.value), refused.value.stage, refused.value.command) == (refusal, 1, command)
    assert tango_chain.sent() == sent
    assert chain[1].move_to(50) == 50.0  # and the next one goes


@pytest.mark.parametrize("setting, value, refusal", [
    ("sign", 3, "Sign is 1 or -1, not 3"),
    ("step_per_unit", 0, "Step_per_unit must not be 0"),
])
def test_refused_coordinates_raise_value_error_with_the_servers_words(tango_chain, setting, value, refusal):
    chain = tango_chain()
    with pytest.raises(ValueError) as refused:
        setattr(chain[1], setting, value)
    assert str(refused.value) == refusal
    assert (chain[1].sign, chain[1].step_per_unit) == (1, 1.0)


# ---------------------------------------------------------- not waiting
def test_wait_false_gives_a_future_and_set_a_status(tango_chain):
    chain = tango_chain()
    future = chain[1].move_to(300, wait=False)
    assert isinstance(future, concurrent.futures.Future)
    assert future.result(timeout=30) == 300.0
    status = chain[3].set(-25)
    called = threading.Event()
    status.add_callback(lambda _: called.set())
    status.wait(30)
    assert status.done and status.success and status.position == -25.0
    assert called.wait(30)
    assert tango_chain.sent() == [frame(1, 20, 300), frame(1, 60, 0), frame(3, 20, -25), frame(3, 60, 0)]
    refused = chain[1].move_to(1e12, wait=False)
    assert isinstance(refused.exception(timeout=30), pelta.OutOfLimits)


@pytest.mark.parametrize("cancel", [lambda chain: chain[1].stop(), lambda chain: chain.cancel()],
                         ids=["stage stop", "chain cancel"])
def test_stop_or_cancel_ends_a_long_wait_at_once_with_cancelled(tango_chain, cancel):
    chain = tango_chain(late={1: 6})  # stage 1 answers 6 s late
    moving = chain[1].move_to(100, wait=False)
    assert wait_for(lambda: frame(1, 20, 100) in tango_chain.sent())
    cancel(chain)
    failure = moving.exception(timeout=30)
    # It ended before the stage answered the move.
    assert [piece for piece in tango_chain.pieces() if not piece.to_chain] == []
    assert isinstance(failure, pelta.Cancelled)
    assert str(failure) == CUT.format(1)


def test_another_clients_stop_cancels_a_queued_move_but_not_one_on_the_line(tango_chain):
    import tango  # another client, as a GUI would be
    chain = tango_chain(late={1: 2})
    other = tango.DeviceProxy(tango_chain.served.name("stage/1"))
    # The other client's move is on the line; this one waits behind it, and its Stop drops it.
    other.write_attribute("Position", 50)
    assert wait_for(lambda: frame(1, 20, 50) in tango_chain.sent())
    queued = chain[1].move_to(100, wait=False)
    assert wait_for(lambda: other.read_attribute("Position").w_value == 100)  # it reached the server
    other.command_inout("Stop")
    with pytest.raises(pelta.Cancelled) as dropped:
        queued.result(timeout=30)
    assert str(dropped.value) == ("The device is in ON state. Stop dropped 1 waiting operation; the move on the line "
                                  "goes on to its end (the stages have no command that stops a move).")
    # This one is on the line: the Stop lets it end, and it returns where the stage went.
    on_the_line = chain[1].move_to(100, wait=False)
    assert wait_for(lambda: frame(1, 20, 100) in tango_chain.sent())
    other.command_inout("Stop")
    assert on_the_line.result(timeout=30) == 100.0
    assert tango_chain.sent() == [frame(1, 20, 50), frame(1, 60, 0), frame(1, 20, 100), frame(1, 60, 0)]


def test_a_relative_move_whose_stage_fell_silent_before_it_ran_raises_position_unknown(tango_chain):
    import tango  # another client
    # Stage 1 answers the server's question at start, then nothing to the other client's move.
    chain = tango_chain(script={1: [frame(1, 60, 0).hex(), "-"]})
    other = tango.DeviceProxy(tango_chain.served.name("stage/1"))
    other.write_attribute("Position", 10)
    assert wait_for(lambda: frame(1, 20, 10) in tango_chain.sent())
    relative = chain[1].move_by(1, wait=False)  # accepted now, from step 0; it runs after the 10 s
    with pytest.raises(pelta.PositionUnknown) as unknown:
        relative.result(timeout=30)
    assert str(unknown.value) == ("Stage 1's position is not known, and a relative move needs it: Refresh the "
                                  "stage first.")
    assert tango_chain.sent() == [frame(1, 20, 10)]


def test_moves_of_two_stages_from_two_threads_each_end_with_their_own(tango_chain):
    chain = tango_chain(late={2: 1})
    with concurrent.futures.ThreadPoolExecutor(2) as threads:
        slow = threads.submit(chain[2].move_to, 20)
        assert wait_for(lambda: frame(2, 20, 20) in tango_chain.sent())
        quick = threads.submit(chain[1].move_to, 10)  # queued behind stage 2's, on the line
        assert (quick.result(timeout=30), slow.result(timeout=30)) == (10.0, 20.0)


def test_a_wait_beyond_the_timeout_raises_server_timeout(tango_chain):
    chain = tango_chain(late={1: 3}, timeout=1)
    with pytest.raises(pelta.tango.ServerTimeout) as late:
        chain[1].move_to(5)
    assert str(late.value) == (f"{chain[1].device}: the move to 5 did not end within 1 s; the server may still run "
                               "it: Stop or Abort it")
    assert isinstance(late.value, TimeoutError) and isinstance(late.value, pelta.Error)


# ---------------------------------------------------------------- limits
@pytest.mark.parametrize("server_limits, step_per_unit, given, shown", [
    ({}, 1, (-5.0, 25.0), (-5.0, 25.0)),
    ({}, 1, (None, 10), (None, 10.0)),
    ({}, 4, (-5.0, 25.0), (-5.0, 25.0)),
    ({1: (-1000, 1000)}, 1, (None, None), (-1000.0, 1000.0)),
    ({1: (-1000, 1000)}, 100, (None, 2.5), (-10.0, 2.5)),
])
def test_limits_read_back_the_range_in_force(tango_chain, server_limits, step_per_unit, given, shown):
    chain = tango_chain(limits=server_limits)
    stage = chain[1]
    stage.step_per_unit = step_per_unit
    stage.limits = given
    assert stage.limits == shown
    stage.unit = "mm"
    assert stage.unit == "mm"
    assert stage.describe() == {"stage1": {"source": f"tango:{stage.device}/Position", "dtype": "number",
                                           "shape": [], "units": "mm"}}
    assert tango_chain.sent() == []


def test_limits_that_are_no_range_are_refused(tango_chain):
    chain = tango_chain()
    with pytest.raises(ValueError) as refused:
        chain[1].limits = (5, 1)
    assert str(refused.value) == "Position's min_value 5.0 is not below its max_value 1.0"
    assert chain[1].limits == (None, None)


# ----------------------------------------------------------- the chain
def test_save_then_recall_and_index(tango_chain):
    chain = tango_chain(stages=2, positions={1: 4242, 2: -7})
    assert chain.save("p.txt", 2) == {1: 4242, 2: -7}
    with open(os.path.join(tango_chain.files, "p.txt")) as saved:
        assert saved.read() == "4242\n-7\n"
    assert tango_chain.sent() == [frame(1, 60, 0), frame(2, 60, 0)]
    chain[1].move_to(0), chain[2].move_to(0)
    assert chain.recall("p.txt", 2) == {1: 4242, 2: -7}
    assert tango_chain.sent()[6:] == [frame(1, 20, 4242), frame(2, 20, -7), frame(1, 60, 0), frame(2, 60, 0)]
    assert chain.index("p.txt", 2) == {1: 4242, 2: -7}
    assert tango_chain.sent()[10:] == [frame(1, 45, 4242), frame(2, 45, -7), frame(1, 60, 0), frame(2, 60, 0)]


def test_position_files_that_cannot_be_used_are_refused(tango_chain):
    chain = tango_chain(stages=2)
    with pytest.raises(ValueError) as wrong_count:
        chain.save("p.txt", 3)
    assert str(wrong_count.value) == "the server's position files hold its 2 stages (StageCount), not 3"
    with pytest.raises(pelta.PositionFileError) as absolute:
        chain.save("/etc/p.txt", 2)
    assert str(absolute.value).startswith("Refused an absolute file name: names are taken within ")
    assert absolute.value.path == "/etc/p.txt"
    os.makedirs(tango_chain.files, exist_ok=True)
    with open(os.path.join(tango_chain.files, "bad.txt"), "w") as bad:
        bad.write("10\n1e3\n")
    with pytest.raises(pelta.PositionFileError) as bad_line:
        chain.recall("bad.txt", 2)
    assert (bad_line.value.path, bad_line.value.line) == ("bad.txt", 2)
    assert tango_chain.sent() == []


def test_a_recall_that_a_stage_refuses_tells_what_was_done(tango_chain):
    chain = tango_chain(stages=2, ranges={2: (-100, 100)})
    os.makedirs(tango_chain.files, exist_ok=True)
    with open(os.path.join(tango_chain.files, "far.txt"), "w") as far:
        far.write("50\n500\n")
    with pytest.raises(pelta.Refused) as refused:
        chain.recall("far.txt", 2)
    assert (str(refused.value), refused.value.stage, refused.value.command) == (
        "Requested move of stage 2 is out of range.", 2, 20)
    assert refused.value.done == {1: 50}
    assert tango_chain.sent() == [frame(1, 20, 50), frame(2, 20, 500), frame(1, 60, 0)]


def test_a_save_with_a_silent_stage_raises_no_reply_and_keeps_the_file(tango_chain):
    chain = tango_chain(stages=2, silent=[2])
    with pytest.raises(pelta.NoReply) as silent:
        chain.save("p.txt", 2)
    assert (str(silent.value), silent.value.stage) == (
        "Positions not saved: stage 2 did not answer; 'p.txt' keeps what it held.", 2)
    assert not os.path.exists(os.path.join(tango_chain.files, "p.txt"))


def test_command_renumber_and_restart(tango_chain):
    chain = tango_chain(positions={2: 31}, limits={2: (-100, 100)})
    assert chain.command(2, 60, 0) == pelta.Reply(2, 60, 31)
    assert chain.command(2, 20, -5) == pelta.Reply(2, 20, -5)
    assert chain[2].steps == -5  # the server asked it after the move
    with pytest.raises(pelta.OutOfLimits) as refused:
        chain.command(2, 20, 500)
    assert str(refused.value) == ("Command [2, 20, 500] refused. Stage 2 may not go to step 500: its maximum is step "
                                  "100 (--limits).")
    assert tango_chain.sent() == [frame(2, 60, 0), frame(2, 20, -5), frame(2, 60, 0), frame(2, 60, 0)]
    assert chain.renumber() == 3
    assert tango_chain.sent()[4:5] == [frame(0, 2, 0)]
    chain.restart()
    assert tango_chain.sent()[5:].count(frame(0, 0, 0)) == 1


# ------------------------------------------------------- the connection
def test_close_ends_every_thread_and_subscription(tango_chain):
    chain = tango_chain()
    chain[1].move_to(5, wait=False).result(30)
    chain[2].move_to(6)
    assert any(thread.name.startswith("pelta-tango") for thread in threading.enumerate())
    chain.close()
    chain.close()
    assert [thread.name for thread in threading.enumerate() if thread.name.startswith("pelta-tango")] == []
    assert pelta.tango._servers == {}
    with pytest.raises(pelta.Error) as closed:
        chain[1].move_to(1)
    assert str(closed.value) == f"{chain.name}: the chain is closed"


def test_a_server_that_is_not_there_is_unreachable():
    with pytest.raises(pelta.tango.ServerUnreachable) as unreachable:
        pelta.connect("tango://127.0.0.1:1/pelta/chain/1#dbase=no")
    assert isinstance(unreachable.value, ConnectionError) and isinstance(unreachable.value, pelta.Error)


def test_a_stage_the_server_does_not_serve_is_refused(tango_chain):
    chain = tango_chain(stages=2)
    with pytest.raises(ValueError) as refused:
        chain[3]
    assert str(refused.value) == (f"{chain.name} serves no stage 3: there is no device "
                                  f"{chain.name.replace('chain/1', 'stage/3')}")


@pytest.mark.skip(reason="ReadOnly needs Tango's access control and a database; the server's tests cover it")
def test_a_read_only_host_gets_read_only():
    pass
