"""One blocking move through pelta-tango: the package's stage.move_to
against the floor a client can reach by hand with PyTango (write Position,
wait for State's change event that ends the move, read Position), on the
same server and chain, taking turns over several rounds; and against the
line's own floor (two frames each way a move). Prints figures; asserts
nothing about time.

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


def by_hand(port):
    """A move as a PyTango client writes it by hand: the write, then the first
    State event after it that is not MOVING, then Position."""
    stage = tango.DeviceProxy(f"tango://127.0.0.1:{port}/pelta/stage/1#dbase=no")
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


def per_move(move, count):
    """Wall seconds and this process's CPU seconds per move."""
    move(0)
    cpu, wall = time.process_time(), time.perf_counter()
    for index in range(count):
        move(100 + index % 2)
    return (time.perf_counter() - wall) / count, (time.process_time() - cpu) / count


def main():
    vchain, server = sys.argv[1:3]
    with tempfile.TemporaryDirectory(prefix="pelta-bench-") as folder:
        environment = dict(os.environ, ORBunixTransportDirectory=folder)
        try:
            process, address = pelta_vchain.start_server(
                [server, "--stages", "2", "--port", "0", "--refresh", "0", "--files", os.path.join(folder, "files")],
                "--stages", "2", "--turnaround", TURNAROUND_MS, trace=os.path.join(folder, "trace.tsv"),
                vchain=vchain, stderr=subprocess.DEVNULL, env=environment)
        except pelta_vchain.NotReady as not_ready:
            raise SystemExit(f"pelta-tango: {not_ready}") from None
        try:
            chain = pelta.connect(f"tango://127.0.0.1:{address.port}/pelta/chain/1#dbase=no")
            figures = {"stage.move_to": [], "by hand (PyTango)": []}
            for round_number in range(ROUNDS):
                for name in list(figures)[round_number % 2:] + list(figures)[:round_number % 2]:
                    if name == "stage.move_to":
                        figures[name].append(per_move(chain[1].move_to, MOVES))
                        continue
                    # Subscribed for a round only: without a database, Tango 9.3's
                    # client loses an event channel it keeps past its heartbeat.
                    hand_move, hand_end = by_hand(address.port)
                    figures[name].append(per_move(hand_move, MOVES))
                    hand_end()
            chain.close()
        finally:
            pelta_vchain.ensure_stopped(process)
    line_floor = 2 * (2 * 6 * 10 / 9600 + TURNAROUND_MS / 1000)
    print(f"\nOne blocking move through pelta-tango: medians of {ROUNDS} rounds of {MOVES} moves each, "
          "taking turns, on one server.\n")
    print(f"{'':22}{'wall ms':>10}{'moves/s':>10}{'client CPU µs':>15}")
    medians = {}
    for name, rounds in figures.items():
        wall = statistics.median(figure[0] for figure in rounds)
        cpu = statistics.median(figure[1] for figure in rounds)
        medians[name] = (wall, cpu)
        print(f"{name:22}{wall * 1e3:10.2f}{1 / wall:10.1f}{cpu * 1e6:15.1f}")
    print(f"{'line floor (2 exchanges)':22}{line_floor * 1e3:10.2f}{1 / line_floor:10.1f}")
    ours, hand = medians["stage.move_to"], medians["by hand (PyTango)"]
    print(f"\n  wall, move_to / by hand      {ours[0] / hand[0]:6.3f}")
    print(f"  wall, move_to / line floor   {ours[0] / line_floor:6.3f}")
    print(f"  client CPU, move_to / by hand {ours[1] / hand[1]:6.3f}")


if __name__ == "__main__":
    sys.exit(main())
