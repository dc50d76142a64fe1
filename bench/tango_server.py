"""pelta-tango from a Python client over loopback: how long reads take, idle
and while the line sits in a 10 s wait, how soon a Position write reaches the
line, and what an idle server costs. Prints figures; asserts nothing.

    tango_server.py VCHAIN SERVER
"""

import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import tango

READS = 400


def start(vchain, server, folder, *chain_options):
    trace = os.path.join(folder, f"trace{len(os.listdir(folder))}.tsv")
    environment = dict(os.environ, ORBunixTransportDirectory=folder)
    process = subprocess.Popen(
        [vchain, "--stages", "3", "--silent", "2", "--trace", trace, *chain_options, "--",
         server, "--stages", "3", "--port", "0", "--files", os.path.join(folder, "positions")],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=environment)
    ready, _, _ = select.select([process.stdout], [], [], 20)
    line = process.stdout.readline() if ready else ""
    if not line.startswith("ready "):
        process.kill()
        raise SystemExit(f"pelta-tango did not start: {line!r}")
    return process, int(line.split(":")[1]), trace


def server_pid(chain):
    with open(f"/proc/{chain.pid}/task/{chain.pid}/children") as children:
        return int(children.read().split()[0])


def stop(chain):
    os.kill(server_pid(chain), signal.SIGTERM)
    chain.wait(timeout=10)


def timed_reads(call, count=READS):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return times


def summary(times):
    ordered = sorted(times)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return f"median {statistics.median(ordered) * 1e3:6.3f} ms, p99 {p99 * 1e3:6.3f} ms"


def frames_in(trace):
    with open(trace, encoding="utf-8") as lines:
        return sum(1 for line in lines if "\t→\t" in line)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    vchain, server = sys.argv[1:3]
    folder = tempfile.mkdtemp(prefix="pelta-bench-")
    try:
        chain, port, _ = start(vchain, server, folder)
        stage = tango.DeviceProxy(f"tango://127.0.0.1:{port}/pelta/stage/1#dbase=no")
        silent = tango.DeviceProxy(f"tango://127.0.0.1:{port}/pelta/stage/2#dbase=no")
        stage.command_inout("Refresh")
        time.sleep(0.2)
        idle_position = timed_reads(lambda: stage.read_attribute("Position"))
        idle_state = timed_reads(stage.state)
        silent.write_attribute("Position", 5)  # the line now waits 10 s for an answer
        waiting_position = timed_reads(lambda: stage.read_attribute("Position"))
        waiting_state = timed_reads(silent.state)
        still_waiting = silent.state() == tango.DevState.MOVING
        while silent.state() == tango.DevState.MOVING:
            time.sleep(0.05)
        pid = server_pid(chain)
        before, started = cpu_seconds(pid), time.monotonic()
        time.sleep(30)
        idle_cpu = (cpu_seconds(pid) - before) / (time.monotonic() - started)
        stop(chain)

        # The write's way to the line, without line time: a chain at no baud.
        chain, port, trace = start(vchain, server, folder, "--baud", "0")
        stage = tango.DeviceProxy(f"tango://127.0.0.1:{port}/pelta/stage/1#dbase=no")
        to_frame = []
        for target in range(100, 300):
            while stage.state() != tango.DevState.ON:
                time.sleep(0.001)
            sent = frames_in(trace)
            start_time = time.perf_counter()
            stage.write_attribute("Position", target)
            deadline = start_time + 2
            while frames_in(trace) == sent and time.perf_counter() < deadline:
                pass
            to_frame.append(time.perf_counter() - start_time)
        stop(chain)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print(f"\npelta-tango over loopback, {READS} reads each, from a PyTango client:")
    print(f"  Position read, idle             {summary(idle_position)}  [p99 under 1 ms]")
    print(f"  State read, idle                {summary(idle_state)}  [p99 under 1 ms]")
    print(f"  Position read, line in a wait   {summary(waiting_position)}  [p99 under 1 ms]"
          f"{'' if still_waiting else '  (the wait ended early)'}")
    print(f"  State read, line in a wait      {summary(waiting_state)}  [p99 under 1 ms]")
    print(f"  Position write to its frame     {summary(to_frame)}  [under 2 ms; a chain at no baud]")
    print(f"  idle server over 30 s           {idle_cpu * 100:.3f}% of a core  [under 1%]")


if __name__ == "__main__":
    sys.exit(main())
