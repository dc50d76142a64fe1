"""A scan in user units through a pelta-tango server: one stage moved to each
point of a range in turn, and a table of where it stood.

    python3 examples/scan.py PORT_OR_CHAIN START STOP POINTS [--stage N]
                             [--step-per-unit STEPS] [--offset OFFSET] [--unit UNIT]

PORT_OR_CHAIN is the port of a pelta-tango without a database (as
tools/tango-demo or `pelta-tango --port P` start it), or a chain device's
name: pelta/chain/1 with TANGO_HOST set, or
tango://HOST:PORT/pelta/chain/1#dbase=no. Stage N (default 1) is scanned;
its Step_per_unit, Offset and unit stay as they are unless given. Exits 1 at
the first point that the server refuses or that the stage does not reach.
"""

import argparse
import sys
from typing import List

import pelta


def parse() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="A scan of one stage in user units.")
    parser.add_argument("where", metavar="PORT_OR_CHAIN", help="a server's port, or a chain device's name")
    parser.add_argument("start", type=float)
    parser.add_argument("stop", type=float)
    parser.add_argument("points", type=int)
    parser.add_argument("--stage", type=int, default=1, help="the stage (default 1)")
    parser.add_argument("--step-per-unit", type=float, help="the stage's steps in one user unit")
    parser.add_argument("--offset", type=float, help="added to Sign x DialPosition to make Position")
    parser.add_argument("--unit", help="the unit of Position and DialPosition, such as mm")
    parser.add_argument("--timeout", type=float, default=30, help="the longest a move may take, in seconds")
    arguments = parser.parse_args()
    if arguments.points < 1:
        parser.error("a scan has at least one point")
    return arguments


def points(start: float, stop: float, count: int) -> List[float]:
    if count == 1:
        return [start]
    return [start + (stop - start) * index / (count - 1) for index in range(count)]


def main() -> int:
    arguments = parse()
    where = arguments.where
    name = f"tango://127.0.0.1:{where}/pelta/chain/1#dbase=no" if where.isdigit() else where
    with pelta.connect(name, timeout=arguments.timeout) as chain:
        stage = chain[arguments.stage]
        if arguments.step_per_unit is not None:
            stage.step_per_unit = arguments.step_per_unit
        if arguments.offset is not None:
            stage.offset = arguments.offset
        if arguments.unit is not None:
            stage.unit = arguments.unit
        unit = f" {stage.unit}" if stage.unit else ""
        print(f"Scan of stage {stage.number} from {arguments.start:.4f} to {arguments.stop:.4f}{unit} in "
              f"{arguments.points} points (Step_per_unit {stage.step_per_unit:g}, Offset {stage.offset:g}, "
              f"Sign {stage.sign})")
        print(f"{'point':>5} {'target':>12} {'position':>12}")
        for number, target in enumerate(points(arguments.start, arguments.stop, arguments.points), start=1):
            try:
                reached = stage.move_to(target)
            except pelta.Error as failed:
                print(f"scan.py: point {number}, {target:.4f}{unit}: {failed}", file=sys.stderr)
                return 1
            print(f"{number:>5} {target:12.4f} {reached:12.4f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
