"""pelta-tango from a Python client over loopback: how long reads take, idle
and while the line sits in a 10 s wait, how soon a Position write reaches the
line, what the server spends doing nothing, and how soon a move is done while
the server's own questions to a silent stage wait on the line (what a move
and a read cost against their floors, tango_cost.py tells). Prints figures;
asserts nothing.

    tango_server.py VCHAIN SERVER
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import pelta_vchain
import tango

READS = 1000
WRITES = 1000
# Moves of stage 1 while the server asks silent stage 3 where it is, each
# this long after the last was over: the question, asked again after each
# cut, waits on the line again by then, and the moves fall at every point
# of the refresh's period and of the 10 s that a question waits.
GIVING_WAY_MOVES = 20
GIVING_WAY_PAUSE = 1.1
TURNAROUND_MS = 3.0


def start(vchain, server, folder, *chain_options, silent="2", server_options=()):
    trace = os.path.join(folder, f"trace{len(os.listdir(folder))}.tsv")
    environment = dict(os.environ, ORBunixTransportDirectory=folder)
    try:
        chain, address = pelta_vchain.start_server(
            [server, "--stages", "3", "--port", "0", "--files", os.path.join(folder, "positions"), *server_options],
            "--stages", "3", "--silent", silent, "--turnaround", TURNAROUND_MS, *chain_options,
            trace=trace, vchain=vchain, stderr=subprocess.DEVNULL, env=environment)
    except pelta_vchain.NotReady as not_ready:
        raise SystemExit(f"pelta-tango: {not_ready}") from None
    return chain, address.port, trace


def proxy(port, name):
    return tango.DeviceProxy(f"tango://127.0.0.1:{port}/pelta/{name}#dbase=no")


def wait_until(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.001)


def timed(call, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return times


def move_done(stage, setting, target, seconds=15):
    """From a Position write until the stage shows ON at the target: the
    seconds, or None when that never came."""
    started = time.perf_counter()
    stage.write_attribute(setting, target)
    deadline = started + seconds
    while time.perf_counter() < deadline:
        if stage.state() == tango.DevState.ON and stage.read_attribute("Position").value == target:
            return time.perf_counter() - started
        time.sleep(0.001)
    return None


def p99(times):
    ordered = sorted(times)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def summary(times):
    return f"median {statistics.median(times) * 1e3:6.3f} ms, p99 {p99(times) * 1e3:6.3f} ms"


def any_sent(follower):
    """Whether a frame went to the stages since the follower last looked."""
    return any(piece.to_chain for piece in follower.new_pieces())


def cpu_ns(pid):
    """What every thread of the process has run, from the scheduler's own count."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as schedstat:
                total += int(schedstat.read().split()[0])
        except OSError:
            pass  # a thread that just ended
    return total


def cpu_pressure():
    try:
        with open("/proc/pressure/cpu") as pressure:
            return pressure.read().strip().replace("\n", "; ")
    except OSError:
        return "not available"


def main():
    vchain, server = sys.argv[1:3]
    folder = tempfile.mkdtemp(prefix="pelta-bench-")
    try:
        # Reads, idle and during a 10 s wait; then the idle server.
        chain, port, _ = start(vchain, server, folder)
        stage, silent = proxy(port, "stage/1"), proxy(port, "stage/2")
        stage.command_inout("Refresh")
        wait_until(lambda: stage.state() == tango.DevState.ON)
        pid = pelta_vchain.child_of(chain)
        idle_position = timed(lambda: stage.read_attribute("Position"), READS)
        idle_state = timed(stage.state, READS)
        silent.write_attribute("Position", 5)  # the line now waits 10 s for an answer
        waiting_position = timed(lambda: stage.read_attribute("Position"), READS)
        waiting_state = timed(silent.state, READS)
        still_waiting = silent.state() == tango.DevState.MOVING
        wait_until(lambda: silent.state() != tango.DevState.MOVING)
        before, started = cpu_ns(pid), time.monotonic()
        time.sleep(30)
        idle_cpu = (cpu_ns(pid) - before) / 1e9 / (time.monotonic() - started)
        pelta_vchain.stop_server(chain)

        # The write's way to the line, without line time: a chain at no baud.
        chain, port, trace = start(vchain, server, folder, "--baud", "0")
        stage = proxy(port, "stage/1")
        position = stage.get_attribute_config("Position")
        to_frame = []
        with pelta_vchain.TraceFollower(trace) as follower:
            for target in range(WRITES):
                wait_until(lambda: stage.state() == tango.DevState.ON, 5)
                any_sent(follower)  # what went before this write
                started = time.perf_counter()
                stage.write_attribute(position, target)
                deadline = started + 2
                while not any_sent(follower) and time.perf_counter() < deadline:
                    pass
                to_frame.append(time.perf_counter() - started)
        pelta_vchain.stop_server(chain)

        # The server's own questions giving way: stage 3 silent, every stage
        # asked once the line was idle a second. The first move is written
        # as soon as the server is ready, while it asks every stage where it
        # is; the others while its question to stage 3 waits again.
        chain, port, _ = start(vchain, server, folder, silent="3", server_options=["--refresh", "1"])
        stage = proxy(port, "stage/1")
        setting = stage.get_attribute_config("Position")
        first_move = move_done(stage, setting, 1)
        giving_way = []
        for target in range(2, 2 + GIVING_WAY_MOVES):
            time.sleep(GIVING_WAY_PAUSE)
            giving_way.append(move_done(stage, setting, target))
        pelta_vchain.stop_server(chain)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print(f"\npelta-tango over loopback, from a PyTango client (CPU pressure: {cpu_pressure()}):")
    print(f"  Position read, idle             {summary(idle_position)}  [p99 under 1 ms]")
    print(f"  State read, idle                {summary(idle_state)}  [p99 under 1 ms]")
    print(f"  Position read, line in a wait   {summary(waiting_position)}  [p99 under 1 ms]"
          f"{'' if still_waiting else '  (the wait ended early)'}")
    print(f"  State read, line in a wait      {summary(waiting_state)}  [p99 under 1 ms]")
    print(f"  Position write to its frame     {summary(to_frame)}  [p99 under 0.5 ms; {WRITES} writes, "
          "a chain at no baud]")
    print(f"  idle server over 30 s           {idle_cpu * 100:.3f}% of a core  [under 1%]")

    def seconds(value):
        return f"{value:.3f} s" if value is not None else "never"

    done = [value for value in giving_way if value is not None]
    print("\nA move of stage 1 while the server's own question to stage 3, which never answers, waits on the line"
          " (--refresh 1), from its write until the stage is ON:")
    print(f"  the first move once ready      {seconds(first_move)}  [within 0.5 s of its write]")
    if done:
        print(f"  {len(giving_way)} moves, each {GIVING_WAY_PAUSE:.2f} s after the last  median "
              f"{statistics.median(done):.3f} s, max {max(done):.3f} s"
              f"{'' if len(done) == len(giving_way) else f', {len(giving_way) - len(done)} never done'}"
              "  [within 0.5 s of its write]")
    else:
        print(f"  {len(giving_way)} moves, each {GIVING_WAY_PAUSE:.2f} s after the last  none was done  "
              "[within 0.5 s of its write]")


if __name__ == "__main__":
    sys.exit(main())
