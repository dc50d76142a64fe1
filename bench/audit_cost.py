"""What an audited write costs pelta-tango's CPU: paced moves of stage/1
(Position writes, each its "accepted" entry and its outcome's) on three
servers side by side, one without an audit log, one with the plain log
(--audit FILE), and, for reference, one whose stage has Tango's own file
logging target at INFO (log4tango's XML events, and the event thread woken
for each outcome: without a plain log, that is what an audited write costs).
Prints the CPU of all of each server's threads per write and what the logs
add to the server without one, the plain log's beside its target; asserts
nothing about time.

    audit_cost.py VCHAIN SERVER [--rounds N] [--moves N]

As in tango_cost.py, the host's speed drifts and its CPUs differ: the three
servers run on the CPUs that are fastest when a round starts, this client
and the chains on the others, and each tick of a round writes to the three
from one loop, in an order that shifts each tick, each tick once the three
moves before were answered; the medians of the rounds' figures are printed.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
import traceback

import tango
from tango_cost import MEASURED_CPUS, PACE, Pelta, fastest_cpus, paced_ticks, pin, sleep_until, spent

TARGET_US = 20  # the plain log's most a write, beyond no audit log at all
KINDS = {"none": "no audit log", "plain": "--audit FILE", "tango": "Tango's file target, INFO"}  # in this order
ROLES = {"worker": "worker (the line)", "requests": "Tango's request thread", "pollers": "omniORB's pollers",
         "ZMQ I/O": "ZMQ's I/O thread", "other": "the others (the event thread)"}


def tango_file_target(server, path):
    """Tango's own file logging target on the moved stage, at INFO, as an operator adds one."""
    admin = tango.DeviceProxy(server.proxy.adm_name())
    admin.command_inout("AddLoggingTarget", ["pelta/stage/1", f"file::{path}"])
    admin.command_inout("SetLoggingLevel", [[4], ["pelta/stage/1"]])


def entries_in(kind, path):
    """The entries a log holds: lines of the plain log, events of Tango's file target."""
    if not os.path.exists(path):
        return 0
    with open(path, errors="replace") as log:
        text = log.read()
    return text.count("\n") if kind == "plain" else text.count("<log4j:event ")


def side_by_side(servers, count):
    """A move of each server a tick, PACE apart, each tick once the moves before were answered."""
    due = time.monotonic()
    for tick in range(count):
        shift = tick % len(servers)
        for server in servers[shift:] + servers[:shift]:
            server.start_move()
        for server in servers:
            if not server.move_over():
                raise SystemExit(f"{server.name}: the move to {server.target - 1} was never seen to end")
        due += PACE
        sleep_until(due)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vchain")
    parser.add_argument("server")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--moves", type=int, default=60, help="moves per server and round")
    options = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="pelta-audit-bench-")
    environment = dict(os.environ, ORBunixTransportDirectory=folder)
    logs = {"plain": os.path.join(folder, "audit.log"), "tango": os.path.join(folder, "tango-target.log")}
    servers, rounds, entries = {}, [], {}
    try:
        servers["none"] = Pelta("no audit log", options.vchain, options.server, folder, environment)
        servers["plain"] = Pelta("plain audit log", options.vchain, options.server, folder, environment,
                                 server_options=["--audit", logs["plain"]])
        servers["tango"] = Pelta("Tango file target", options.vchain, options.server, folder, environment)
        tango_file_target(servers["tango"], logs["tango"])
        for server in servers.values():  # warming up, the threads found on the way
            server.find_request_threads()
            server.write_all(20)
            server.all_moved(20, find_worker=True)
            paced_ticks(10, server, None)

        cpus = os.sched_getaffinity(0)
        for _ in range(options.rounds):
            if len(cpus) > 1:
                measured_on = fastest_cpus(cpus, min(MEASURED_CPUS, len(cpus) - 1))
                for pid in [os.getpid()] + [server.process.pid for server in servers.values()]:
                    pin(pid, cpus - measured_on)
                for server in servers.values():
                    pin(server.pid, measured_on)
            held = {kind: entries_in(kind, path) for kind, path in logs.items()}
            before = {kind: server.look() for kind, server in servers.items()}
            side_by_side(list(servers.values()), options.moves)
            measured = {}
            for kind, server in servers.items():
                used = spent(before[kind], server.look())
                measured[kind] = {role: counts[0] / options.moves for role, counts in server.roles(used).items()}
            for kind, path in logs.items():
                entries[kind] = entries.get(kind, 0) + entries_in(kind, path) - held[kind]
            rounds.append(measured)
    except BaseException:
        traceback.print_exc()
        raise
    finally:
        for server in servers.values():
            try:
                server.stop()
            except Exception as failure:  # the others are stopped all the same
                print(f"{server.name}: {failure}", file=sys.stderr)
        shutil.rmtree(folder, ignore_errors=True)
    report(rounds, options, entries)


def report(rounds, options, entries):
    us = 1e-3
    moves = options.rounds * options.moves

    def median(kind, role="all"):
        return statistics.median(row[kind].get(role, 0) for row in rounds)

    def added(kind, role="all"):
        return [(row[kind].get(role, 0) - row["none"].get(role, 0)) * us for row in rounds]

    def unpolled(row, kind):
        return row[kind]["all"] - row[kind].get("pollers", 0)

    print(f"\npelta-tango's CPU per audited write: {options.rounds} rounds of {options.moves} Position writes of "
          f"stage/1 to each server, {PACE * 1e3:.0f} ms apart, the three")
    print("servers' from one loop, each tick once the moves before were answered (the traces tell), nobody "
          "subscribed; all of a server's threads,")
    print(f"from /proc/PID/task/*/schedstat, on the {MEASURED_CPUS} CPUs that were fastest when the round began. "
          "Each write makes two entries: its \"accepted\"")
    print("and its outcome's.")
    for kind in ("plain", "tango"):
        print(f"  {KINDS[kind]:28}{entries.get(kind, 0) / moves:.2f} entries a write in its log")
    print()
    print(f"{'round':6}" + "".join(f"|{title:>28}" for title in KINDS.values()) + f"|{'plain - none':>14}"
          f"|{'Tango - none':>14}")
    for number, row in enumerate(rounds, 1):
        cells = "".join(f"|{row[kind]['all'] * us:28.1f}" for kind in KINDS)
        print(f"{number:<6}{cells}|{(row['plain']['all'] - row['none']['all']) * us:+14.1f}"
              f"|{(row['tango']['all'] - row['none']['all']) * us:+14.1f}")
    print("(µs per write)\n")

    print("Medians of the rounds (the range over the rounds in brackets):")
    print(f"  {'no audit log':34}{median('none') * us:7.1f} µs a write")
    for kind, goal in (("plain", f"  [target: at most +{TARGET_US} µs]"), ("tango", "  (for reference)")):
        extra = added(kind)
        print(f"  {KINDS[kind]:34}{median(kind) * us:7.1f} µs a write: {statistics.median(extra):+6.1f} µs "
              f"({min(extra):+.1f} to {max(extra):+.1f}){goal}")
    for kind in ("plain", "tango"):
        extra = [(unpolled(row, kind) - unpolled(row, "none")) * us for row in rounds]
        print(f"  {KINDS[kind] + ', without the pollers':34}{statistics.median(extra):+15.1f} µs "
              f"({min(extra):+.1f} to {max(extra):+.1f}): omniORB's pollers wake on a timer, whatever the requests")
    print("\nWhere it goes: µs per write by thread (medians), and the logs' extra beside no audit log:")
    print(f"  {'':32}" + "".join(f"{title:>28}" for title in KINDS.values()))
    for role, name in ROLES.items():
        cells = f"{median('none', role) * us:28.1f}"
        cells += "".join(f"{median(kind, role) * us:20.1f} ({statistics.median(added(kind, role)):+5.1f})"
                         for kind in ("plain", "tango"))
        print(f"  {name:32}{cells}")


if __name__ == "__main__":
    sys.exit(main())
