"""A control room on this machine: a Tango database of its own on loopback,
pelta-tango registered in it and serving a virtual chain, and a Taurus window
on the stages. tools/control-room installs what it needs and runs this.

    control_room.py --vchain VCHAIN --server SERVER [--stages N] [--trend] [--slow SECONDS] [--demo]
                    [--screenshot FILE]

Odd stages are linear, in mm, even ones rotary, in degrees, 100 steps to
the unit, as registered in the database (Position's and DialPosition's unit
and format, Step_per_unit); each travels 10000 steps either way on the
virtual chain (100 mm, 100 degrees) and refuses a move beyond with an Error
reply. --slow makes every stage answer that late,
so that a move shows MOVING. --demo, once the window shows the positions,
moves stage 1 by 5 mm and sends stage 2 (stage 1 when alone) beyond its
travel, so that the trend shows a step and the window an ALARM and its
reason; with --slow too, it then moves stage 3 (stage 1 with two stages).

With --screenshot FILE it waits until every stage's position is shown in
its format and unit (and what the demo did, with --demo: the last stage
MOVING), prints what the window shows, writes a PNG of the window and ends
everything it started; without it the window stays until it is closed.
Without a display, or with --screenshot, the window is drawn on an Xvfb
display of its own.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import pelta_test_database
import pelta_vchain

INSTANCE = "control-room"
START_STEPS = (1200, -350, 4800, 75, 2500, -1800, 640, 3300)
TRAVEL = 10000  # steps either way from 0: the virtual chain's --range
LONGEST_WAIT = 10  # seconds: the server's wait for a reply
OUT_OF_RANGE = "Requested move of stage {} is out of range."


def look(stage):
    """The unit, format and steps per unit of a stage: odd stages linear, even
    ones rotary, each format showing every step (Taurus takes a set point
    shown rounded for a value still to be sent)."""
    return ("mm", "%.3f", 100.0) if stage % 2 else ("deg", "%.2f", 100.0)


def alarm_stage(arguments):
    return 2 if arguments.stages >= 2 else 1


def slowness(text):
    seconds = float(text)
    if not 0 <= seconds <= LONGEST_WAIT - 1:
        raise argparse.ArgumentTypeError(f"0 to {LONGEST_WAIT - 1} seconds: the server waits {LONGEST_WAIT} s "
                                         "for a reply, then shows the stage FAULT")
    return seconds


def parse():
    parser = argparse.ArgumentParser(description="A Tango control room on a virtual chain of stages.")
    parser.add_argument("--vchain", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--stages", type=int, default=3, choices=range(1, 9), metavar="N", help="1 to 8 (default 3)")
    parser.add_argument("--trend", action="store_true", help="also a trend of the positions")
    parser.add_argument("--slow", type=slowness, default=0, metavar="SECONDS",
                        help="every stage answers SECONDS late, so that MOVING shows (default 0)")
    parser.add_argument("--demo", action="store_true",
                        help="move stage 1, and send stage 2 beyond its travel, once the window is up")
    parser.add_argument("--screenshot", metavar="FILE", help="write a PNG of the window, then end")
    arguments = parser.parse_args()
    arguments.vchain, arguments.server = os.path.abspath(arguments.vchain), os.path.abspath(arguments.server)
    return arguments


def start_xvfb(folder):
    """An X display of our own: the first free number from 90 on."""
    for number in range(90, 140):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            break
    xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1600x1600x24", "-nolisten", "tcp"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(folder, "xvfb.log"), "w"))
    deadline = time.monotonic() + 10
    while not os.path.exists(f"/tmp/.X11-unix/X{number}") and time.monotonic() < deadline:
        if xvfb.poll() is not None:
            raise RuntimeError("Xvfb did not start")
        time.sleep(0.05)
    return xvfb, f":{number}"


def serve(arguments, folder, host, environment):
    stages = range(1, arguments.stages + 1)
    devices = [("PeltaChain", "pelta/chain/1")] + [("PeltaStage", f"pelta/stage/{n}") for n in stages]
    # Step_per_unit is memorized: the server takes its value from the database at start.
    pelta_test_database.register(
        host, f"pelta-tango/{INSTANCE}", devices,
        {"pelta/chain/1": {"Stages": [str(arguments.stages)], "Files": [os.path.join(folder, "positions")]}},
        {f"pelta/stage/{n}": {"Position": {"unit": [look(n)[0]], "format": [look(n)[1]]},
                              "DialPosition": {"unit": [look(n)[0]], "format": [look(n)[1]]},
                              "Step_per_unit": {"__value": [repr(look(n)[2])]}}
         for n in stages})
    chain = [word for n in stages for word in ("--position", f"{n}={START_STEPS[n - 1]}",
                                               "--range", f"{n}={-TRAVEL}:{TRAVEL}")]
    if arguments.slow:
        chain += [word for n in stages for word in ("--late", f"{n}={arguments.slow:g}")]
    return pelta_vchain.start([arguments.server, "--listen", "127.0.0.1", INSTANCE], "--stages", arguments.stages,
                              *chain, vchain=arguments.vchain, env=environment, cwd=folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "server.log"), "w"))


class Demo:
    """Moves stage 1 by 5 units, then sends the alarm stage beyond its travel;
    with --slow, then starts a move of stage 3 (stage 1 with two stages), to
    be seen MOVING. On a thread of its own, so that the window draws
    meanwhile; `ended` once the last move is under way, `failure` if not."""

    def __init__(self, arguments, host):
        self.arguments, self.host = arguments, host
        self.ended, self.failure = threading.Event(), None
        self.alarm = alarm_stage(arguments)
        self.moving = (3 if arguments.stages >= 3 else 1) if arguments.slow and arguments.stages >= 2 else None

    def start(self):
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        import tango
        try:
            stage = lambda n: tango.DeviceProxy(f"tango://{self.host}/pelta/stage/{n}")  # noqa: E731
            first = stage(1)
            target = first.read_attribute("Position").value + 5
            first.command_inout("MoveRelative", 5.0)
            self.until(lambda: first.state() == tango.DevState.ON
                       and abs(first.read_attribute("Position").value - target) < 1e-9, "stage 1 at its target")
            refused = stage(self.alarm)
            refused.write_attribute("Position", TRAVEL / look(self.alarm)[2] * 1.2)
            self.until(lambda: refused.state() == tango.DevState.ALARM, f"stage {self.alarm} in ALARM")
            if self.moving:
                stage(self.moving).command_inout("MoveRelative", 5.0)
        except (tango.DevFailed, RuntimeError) as failed:
            self.failure = str(failed)
        self.ended.set()

    def until(self, condition, what):
        deadline = time.monotonic() + 30 + 4 * self.arguments.slow
        while not condition():
            if time.monotonic() > deadline:
                raise RuntimeError(f"the demo did not see {what} in time")
            time.sleep(0.05)

    def shown(self, window):
        """Whether the window shows what the demo did."""
        shown = dict(window.shown())
        return (shown.get(f"Stage {self.alarm} state") == "ALARM"
                and shown.get(f"Stage {self.alarm} status") == OUT_OF_RANGE.format(self.alarm)
                and shown.get("Chain state") == "ALARM" and f"Stage {self.alarm}" in shown.get("Chain status", "")
                and (not self.moving or shown.get(f"Stage {self.moving} state") == "MOVING"))


def show(arguments, host):
    from taurus.external.qt import Qt
    from taurus.qt.qtgui.application import TaurusApplication

    application = TaurusApplication(sys.argv[:1], cmd_line_parser=None, app_name="pelta control room")
    from control_room_window import Window
    stages = range(1, arguments.stages + 1)
    window = Window(host, stages, {n: look(n)[0] for n in stages}, arguments.trend)
    formats = {n: look(n)[1] for n in stages}
    window.panel.show()
    demo = Demo(arguments, host) if arguments.demo else None
    if demo:
        # Once the window shows where the stages are, so that the trend has the step.
        def begin():
            if window.positions_shown(formats):
                demo.start()
            else:
                Qt.QTimer.singleShot(200, begin)
        Qt.QTimer.singleShot(200, begin)
    if not arguments.screenshot:
        return application.exec_()
    deadline = time.monotonic() + 60 + 8 * arguments.slow * arguments.stages
    outcome = {"code": 1}

    def ready():
        shown = dict(window.shown())
        return (window.positions_shown(formats) and all(shown.values())
                and (not demo or (demo.ended.is_set() and demo.shown(window))))

    def give_up(why):
        print(f"control-room: {why}; the window showed:", file=sys.stderr)
        for name, text in window.shown():
            print(f"  {name}: {text}", file=sys.stderr)
        application.quit()

    def look_again():
        if demo and demo.failure:
            give_up(demo.failure)
        elif ready():
            # The trend draws its curves on up to now twice a second.
            Qt.QTimer.singleShot(600 if arguments.trend else 100, capture)
        elif time.monotonic() > deadline:
            give_up("the window did not show the stages in time")
        else:
            Qt.QTimer.singleShot(100, look_again)

    def capture():
        for name, text in window.shown():
            print(f"control-room: shown: {name}: {text}", flush=True)
        outcome["code"] = 0 if window.panel.grab().save(arguments.screenshot, "PNG") else 1
        application.quit()

    Qt.QTimer.singleShot(100, look_again)
    application.exec_()
    return outcome["code"]


def main():
    arguments = parse()
    if arguments.screenshot:
        arguments.screenshot = os.path.abspath(arguments.screenshot)
    folder = tempfile.mkdtemp(prefix="pelta-control-room-")
    omni = tempfile.mkdtemp(prefix="omni-", dir="/tmp")  # omniORB's sockets: short paths
    environment = dict(os.environ, ORBunixTransportDirectory=omni)
    started = []
    try:
        with pelta_test_database.own_database(folder, environment) as host:
            environment["TANGO_HOST"] = host
            os.environ.update(TANGO_HOST=host, ORBunixTransportDirectory=omni)
            chain = serve(arguments, folder, host, environment)
            started.append(chain)
            import tango
            stages = [tango.DeviceProxy(f"tango://{host}/pelta/stage/{n}") for n in range(1, arguments.stages + 1)]
            # The server asks every stage where it is at start, each --slow late.
            if not pelta_test_database.wait_until_reachable(
                    lambda: all(stage.read_attribute("Position").quality == tango.AttrQuality.ATTR_VALID
                                for stage in stages), seconds=30 + 2 * arguments.slow * arguments.stages):
                with open(os.path.join(folder, "server.log")) as log:
                    raise RuntimeError("pelta-tango did not come up: " + log.read())
            print(f"control-room: TANGO_HOST={host}; pelta/chain/1 and pelta/stage/1 to "
                  f"pelta/stage/{arguments.stages}", flush=True)
            if arguments.screenshot or not os.environ.get("DISPLAY"):
                xvfb, display = start_xvfb(folder)
                started.append(xvfb)
                os.environ["DISPLAY"] = display
            return show(arguments, host)
    finally:
        for process in reversed(started):
            if process is started[0]:
                pelta_vchain.ensure_stopped(process)  # the server under the chain, and so the chain
            else:
                pelta_test_database.stop(process)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(omni, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
