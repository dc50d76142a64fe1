"""A scan in user units through PyTango: one stage moved to each point of a
range in turn, the end of each move told by the change events of its State,
and a table of where it stood.

    python3 examples/scan.py PORT_OR_DEVICE START STOP POINTS [--stage N]
                             [--step-per-unit STEPS] [--offset OFFSET] [--unit UNIT]

PORT_OR_DEVICE is the port of a pelta-tango without a database (as
tools/tango-demo or `pelta-tango --port P` start it), whose stage --stage N
(default 1) is scanned; or a stage device's name: pelta/stage/2 with
TANGO_HOST set, or tango://HOST:PORT/pelta/stage/2#dbase=no. The stage's
Step_per_unit, Offset and unit stay as they are unless given. Exits 1 at the
first point that the server refuses or that the stage does not reach.
"""

import argparse
import sys
import threading

import tango  # type: ignore[import]  # PyTango ships no type information


def parse():
    parser = argparse.ArgumentParser(description="A scan of one stage in user units.")
    parser.add_argument("where", metavar="PORT_OR_DEVICE", help="a server's port, or a stage device's name")
    parser.add_argument("start", type=float)
    parser.add_argument("stop", type=float)
    parser.add_argument("points", type=int)
    parser.add_argument("--stage", type=int, default=1, help="the stage, with a port (default 1)")
    parser.add_argument("--step-per-unit", type=float, help="the stage's steps in one user unit")
    parser.add_argument("--offset", type=float, help="added to Sign x DialPosition to make Position")
    parser.add_argument("--unit", help="the unit of Position and DialPosition, such as mm")
    parser.add_argument("--timeout", type=float, default=30, help="the longest a move may take, in seconds")
    arguments = parser.parse_args()
    if arguments.points < 1:
        parser.error("a scan has at least one point")
    return arguments


def stage_device(arguments):
    if arguments.where.isdigit():
        return tango.DeviceProxy(f"tango://127.0.0.1:{arguments.where}/pelta/stage/{arguments.stage}#dbase=no")
    return tango.DeviceProxy(arguments.where)


class StateEvents:
    """The stage's State as its change events tell it, in order."""

    def __init__(self, stage):
        self._stage = stage
        self._changed = threading.Condition()
        self._states = []
        self._subscription = stage.subscribe_event("State", tango.EventType.CHANGE_EVENT, self._pushed)

    def _pushed(self, event):
        if event.err:
            return
        with self._changed:
            self._states.append(event.attr_value.value)
            self._changed.notify_all()

    def count(self, at_least=0, seconds=0.0):
        """How many events came, once at least `at_least` did or `seconds` passed."""
        with self._changed:
            self._changed.wait_for(lambda: len(self._states) >= at_least, timeout=seconds)
            return len(self._states)

    def end_after(self, seen, seconds):
        """The first state other than MOVING told after the first `seen`
        events, or None when none was told within `seconds`."""
        def ended():
            return len(self._states) > seen and self._states[-1] != tango.DevState.MOVING
        with self._changed:
            return self._states[-1] if self._changed.wait_for(ended, timeout=seconds) else None

    def close(self):
        self._stage.unsubscribe_event(self._subscription)


def points(start, stop, count):
    if count == 1:
        return [start]
    return [start + (stop - start) * index / (count - 1) for index in range(count)]


def choose(stage, arguments):
    if arguments.step_per_unit is not None:
        stage.write_attribute("Step_per_unit", arguments.step_per_unit)
    if arguments.offset is not None:
        stage.write_attribute("Offset", arguments.offset)
    if arguments.unit is not None:
        for name in ("Position", "DialPosition"):
            config = stage.get_attribute_config(name)
            config.unit = arguments.unit
            stage.set_attribute_config(config)


def formatter(stage, name):
    """How the attribute's values look: its format, and its unit."""
    config = stage.get_attribute_config(name)

    def shown(value):
        try:
            return config.format % value
        except (TypeError, ValueError):
            return str(value)
    return shown, f" {config.unit}" if config.unit else ""


def move(stage, events, target, seconds):
    """Moves the stage to `target` and waits for the end: its state then."""
    seen = events.count()
    stage.write_attribute("Position", target)
    state = events.end_after(seen, seconds)
    if state is None:  # no end told in time: the stage as it is now
        state = stage.state()
    return state


def main():
    arguments = parse()
    stage = stage_device(arguments)
    choose(stage, arguments)
    shown, unit = formatter(stage, "Position")
    dial_shown, _ = formatter(stage, "DialPosition")
    state = stage.state()
    if state not in (tango.DevState.ON, tango.DevState.ALARM):
        print(f"scan.py: {stage.name()} is {state}: {stage.status()}", file=sys.stderr)
        return 1
    coordinates = ", ".join(f"{name} {stage.read_attribute(name).value:g}"
                            for name in ("Step_per_unit", "Offset", "Sign"))
    print(f"Scan of {stage.name()} from {shown(arguments.start)} to {shown(arguments.stop)}{unit} "
          f"in {arguments.points} points ({coordinates})")
    print(f"{'point':>5} {'target':>12} {'Position':>12} {'DialPosition':>12} {'Steps':>11}")
    events = StateEvents(stage)
    try:
        events.count(at_least=1, seconds=5)  # the state as subscribed
        for number, target in enumerate(points(arguments.start, arguments.stop, arguments.points), start=1):
            try:
                state = move(stage, events, target, arguments.timeout)
            except tango.DevFailed as refused:
                print(f"scan.py: point {number}, {shown(target)}{unit}: refused: {refused.args[0].desc}",
                      file=sys.stderr)
                return 1
            if state != tango.DevState.ON:
                print(f"scan.py: point {number}, {shown(target)}{unit}: the stage is {state}: {stage.status()}",
                      file=sys.stderr)
                return 1
            position, dial, steps = (stage.read_attribute(name).value for name in ("Position", "DialPosition", "Steps"))
            print(f"{number:>5} {shown(target):>12} {shown(position):>12} {dial_shown(dial):>12} {steps:>11}", flush=True)
    finally:
        events.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
