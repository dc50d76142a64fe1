"""The cost of one exchange, _pelta against the peers a user could pick instead,
and the package pelta's Stage.steps against _pelta.

Runs inside the virtual chain (bench/run starts it): stage 1 answers, stage 2
is silent. Prints the figures and their ratios; asserts nothing about time.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import serial
from pelta_vchain import frame

import _call_floor
import _pelta
import pelta

REQUEST = frame(1, 60, 0)


def per_exchange(exchange, count):
    """CPU seconds of this process and wall seconds, per exchange."""
    for _ in range(5):
        exchange()
    cpu, wall = time.process_time(), time.perf_counter()
    for _ in range(count):
        exchange()
    return {"cpu_s": (time.process_time() - cpu) / count, "wall_s": (time.perf_counter() - wall) / count}


def medians(rounds):
    """Each figure's median over the rounds."""
    return {key: statistics.median(r[key] for r in rounds) if rounds[0][key] is not None else None
            for key in rounds[0]}


def measured_once(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def program(*command):
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--floor", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--device", default="/dev/ttyS0")
    parser.add_argument("--count", type=int, default=200, help="exchanges per contender and round")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--turnaround-ms", type=float, required=True)
    parser.add_argument("--baud", type=int, required=True)
    parser.add_argument("--waits", type=int, default=3)
    options = parser.parse_args()

    assert _pelta.configure() == 1
    position = _pelta.absolute_position(1)

    def pelta_exchange():
        if _pelta.absolute_position(1) != position:
            raise SystemExit("_pelta: a wrong reply")

    def call_floor_exchange():
        if _call_floor.absolute_position(1) != position:
            raise SystemExit("Python-call floor: a wrong reply")

    def call_floor_exchanges():
        _call_floor.use_port(_pelta.cvar.fd)
        return per_exchange(call_floor_exchange, options.count)

    def package_exchanges():
        # The package holds the port alone: the module lets it go meanwhile
        # (the loop sets it up again after each contender).
        os.close(_pelta.cvar.fd)
        with pelta.Chain(options.device) as chain:
            stage = chain[1]

            def package_exchange():
                if stage.steps != position:
                    raise SystemExit("pelta: a wrong reply")

            return per_exchange(package_exchange, options.count)

    def pyserial_exchanges():
        with serial.Serial(options.device, options.baud, timeout=10) as port:
            def pyserial_exchange():
                port.write(REQUEST)
                port.reset_input_buffer()
                if len(port.read(6)) != 6:
                    raise SystemExit("pyserial: no whole reply")

            return per_exchange(pyserial_exchange, options.count)

    # The contenders take turns, round after round, each going first in turn,
    # so that whatever else the machine does weighs on all of them alike.
    contenders = {
        "_pelta.absolute_position": lambda: per_exchange(pelta_exchange, options.count),
        "Python-call floor": call_floor_exchanges,
        "library from C++": lambda: program(options.library, str(options.count)),
        "system calls only (floor)": lambda: program(options.floor, options.device, str(options.count)),
        "pyserial by hand": pyserial_exchanges,
        "pelta Stage.steps": package_exchanges,
    }
    rounds = {name: [] for name in contenders}
    names = list(contenders)
    for round_number in range(options.rounds):
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            rounds[name].append(contenders[name]())
            assert _pelta.configure() == 1  # the settings belong to the terminal: set them up again
    figures = {name: medians(results) for name, results in rounds.items()}

    no_reply = [measured_once(lambda: _pelta.absolute_position(2)) for _ in range(options.waits)]
    pauses = [measured_once(_pelta.restart) for _ in range(options.waits)]

    line_floor = 2 * 6 * 10 / options.baud + options.turnaround_ms / 1000
    ours, call_floor, floor, peer, package = (figures[name] for name in (
        "_pelta.absolute_position", "Python-call floor", "system calls only (floor)", "pyserial by hand",
        "pelta Stage.steps"))

    print(f"One exchange (Return Current Position): medians of {options.rounds} rounds of {options.count} "
          f"exchanges per contender, on a chain at {options.baud} baud with a {options.turnaround_ms:g} ms "
          "turnaround.\n")
    print(f"{'':28}{'CPU µs':>10}{'wall ms':>10}")
    for name, figure in figures.items():
        print(f"{name:28}{figure['cpu_s'] * 1e6:10.1f}{figure['wall_s'] * 1e3:10.3f}")
    print(f"{'line-time floor':28}{'':10}{line_floor * 1e3:10.3f}")
    allocations = figures["library from C++"]["allocations"]
    print("\nRatios (targets in brackets):")
    print(f"  CPU, _pelta / Python-call floor   {ours['cpu_s'] / call_floor['cpu_s']:6.3f}  [at most 1.05]")
    print(f"  CPU, _pelta / system-call floor   {ours['cpu_s'] / floor['cpu_s']:6.3f}  [at most 1.15]")
    print(f"  CPU, _pelta / pyserial            {ours['cpu_s'] / peer['cpu_s']:6.3f}  [at most 0.50]")
    # What no module called from Python can beat: where this is above 0.50,
    # so is every module, _pelta included.
    print(f"  CPU, Python-call floor / pyserial {call_floor['cpu_s'] / peer['cpu_s']:6.3f}")
    print(f"  wall, _pelta / line-time floor    {ours['wall_s'] / line_floor:6.3f}  [at most 1.02]")
    print(f"  wall, pyserial / line-time floor  {peer['wall_s'] / line_floor:6.3f}")
    print(f"  CPU, pelta Stage.steps / _pelta   {package['cpu_s'] / ours['cpu_s']:6.3f}  [at most 1.10]")
    print(f"  wall, pelta Stage.steps / _pelta  {package['wall_s'] / ours['wall_s']:6.3f}  [at most 1.03]")
    print(f"  heap allocations per exchange     {allocations if allocations is not None else 'not counted'}"
          "  [0]")
    for name, fixed, waits in (("no-reply wait", 10, no_reply), ("chain pause", 2, pauses)):
        worst = max(waits)
        print(f"  {name:18} {statistics.median(waits):.4f} s median, {min(waits):.4f} to {worst:.4f} s: "
              f"{(min(waits) / fixed - 1) * 100:+.3f}% to {(worst / fixed - 1) * 100:+.3f}%  "
              f"[0 to +1% of {fixed} s]")


if __name__ == "__main__":
    sys.exit(main())
