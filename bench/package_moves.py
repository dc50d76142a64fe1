"""One blocking move through pelta-tango: the package's stage.move_to
against the floor a client can reach by hand with PyTango (write Position,
wait for State's change event that ends the move, read Position), on the
same server and chain, taking turns over several rounds; and against the
line's own floor. Both ways a stage may end a move: stage 1 with
ReadbackAfterMove true (the move, then the position question: two frames
each way), stage 2 with it false (the move's echo of its target is the
position: one frame each way). Prints figures; asserts nothing about time.

    package_moves.py VCHAIN SERVER
"""

import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import pelta
import pelta_vchain
import tango

MOVES = 60
ROUNDS = 5
TURNAROUND_MS = 3.0


def by_hand(port, number):
    """A move as a PyTango client writes it by hand: the write, then the first
    State event after it that is not MOVING, then Position."""
    stage = tango.DeviceProxy(f"tango://127.0.0.1:{port}/pelta/stage/{number}#dbase=no")
    ended = threading.Condition()
    states = []

    def pushed(event):
        if not event.err:
            with ended:
                states.append(event.attr_value.value)
                ended.notify_all()

    subscription = stage.subscribe_event("State", tango.EventType.CHANGE_EVENT, pushed)

    def move(target):
        with ended:
            seen = len(states)
        stage.write_attribute("Position", target)
        with ended:
            ended.wait_for(lambda: len(states) > seen and states[-1] != tango.DevState.MOVING, timeout=15)
        return stage.read_attribute("Position").value

    return move, lambda: stage.unsubscribe_event(subscription)


def quiet(trace, seconds=0.05, at_most=2.0):
    """Until the line has carried nothing for `seconds`: the server's own
    questions at its start are over, and each figure is of its moves alone
    (questions of its own wait for a gap between a client's moves)."""
    deadline = time.monotonic() + at_most
    while time.time() - os.path.getmtime(trace) < seconds and time.monotonic() < deadline:
        time.sleep(seconds / 5)


def per_move(move, count, trace):
    """Wall seconds and this process's CPU seconds per move."""
    move(0)
    quiet(trace)
    cpu, wall = time.process_time(), time.perf_counter()
    for index in range(count):
        move(100 + index % 2)
    return (time.perf_counter() - wall) / count, (time.process_time() - cpu) / count


def main():
    vchain, server = sys.argv[1:3]
    with tempfile.TemporaryDirectory(prefix="pelta-bench-") as folder:
        trace = os.path.join(folder, "trace.tsv")
        environment = dict(os.environ, ORBunixTransportDirectory=folder)
        try:
            process, address = pelta_vchain.start_server(
                [server, "--stages", "2", "--port", "0", "--refresh", "0", "--files", os.path.join(folder, "files")],
                "--stages", "2", "--turnaround", TURNAROUND_MS, trace=trace,
                vchain=vchain, stderr=subprocess.DEVNULL, env=environment)
        except pelta_vchain.NotReady as not_ready:
            raise SystemExit(f"pelta-tango: {not_ready}") from None
        try:
            # Stage 1 as it comes; stage 2 takes a move's echo for its position.
            tango.DeviceProxy(f"tango://127.0.0.1:{address.port}/pelta/stage/2#dbase=no").write_attribute(
                "ReadbackAfterMove", False)
            figures = {(name, readback): [] for readback in (True, False)
                       for name in ("stage.move_to", "by hand (PyTango)")}
            for round_number in range(ROUNDS):
                turn = round_number % len(figures)
                for name, readback in list(figures)[turn:] + list(figures)[:turn]:
                    number = 1 if readback else 2
                    # Each subscribed for a round only, the package's and the hand's
                    # never at once: without a database, Tango 9.3's client loses
                    # (and crashes on) an event channel kept open past its heartbeat.
                    if name == "stage.move_to":
                        chain = pelta.connect(f"tango://127.0.0.1:{address.port}/pelta/chain/1#dbase=no")
                        figures[name, readback].append(per_move(chain[number].move_to, MOVES, trace))
                        chain.close()
                        continue
                    hand_move, hand_end = by_hand(address.port, number)
                    figures[name, readback].append(per_move(hand_move, MOVES, trace))
                    hand_end()
        finally:
            pelta_vchain.ensure_stopped(process)
        # What went out for each stage, a move: the figures are of the frames they say.
        sent = [piece.data for piece in pelta_vchain.sent_pieces(trace)]
        moves = ROUNDS * 2 * (MOVES + 1)
        frames_a_move = {number: sum(1 for data in sent if data[0] == number and data[1] in (20, 60)) / moves
                         for number in (1, 2)}
    exchange = 2 * 6 * 10 / 9600 + TURNAROUND_MS / 1000  # a frame each way at 9600 baud, 8N1
    print(f"\nOne blocking move through pelta-tango: medians of {ROUNDS} rounds of {MOVES} moves each, "
          "taking turns, on one server.\n")
    print(f"{'ReadbackAfterMove':19}{'':26}{'wall ms':>10}{'moves/s':>10}{'client CPU µs':>15}")
    medians = {}
    for (name, readback), rounds in figures.items():
        wall = statistics.median(figure[0] for figure in rounds)
        cpu = statistics.median(figure[1] for figure in rounds)
        medians[name, readback] = (wall, cpu)
        print(f"{str(readback).lower():19}{name:26}{wall * 1e3:10.2f}{1 / wall:10.1f}{cpu * 1e6:15.1f}")
    for readback, exchanges in ((True, 2), (False, 1)):
        floor = exchanges * exchange
        print(f"{str(readback).lower():19}{f'line floor ({exchanges} exchange' + 's' * (exchanges > 1) + ')':26}"
              f"{floor * 1e3:10.2f}{1 / floor:10.1f}")
    for readback, exchanges in ((True, 2), (False, 1)):
        ours, hand = medians["stage.move_to", readback], medians["by hand (PyTango)", readback]
        shown = str(readback).lower()
        print(f"\n  ReadbackAfterMove {shown}: wall, move_to / by hand      {ours[0] / hand[0]:6.3f}")
        print(f"  ReadbackAfterMove {shown}: wall, move_to / line floor   {ours[0] / (exchanges * exchange):6.3f}")
        print(f"  ReadbackAfterMove {shown}: client CPU, move_to / by hand {ours[1] / hand[1]:6.3f}")
    print(f"\n  frames sent a move: stage 1 (true) {frames_a_move[1]:.2f}, stage 2 (false) {frames_a_move[2]:.2f}")
    faster = medians["stage.move_to", True][0] / medians["stage.move_to", False][0]
    print(f"\n  move_to, moves/s with ReadbackAfterMove false / true  {faster:6.3f}")

if __name__ == "__main__":
    sys.exit(main())
