"""A control room on this machine: a Tango database of its own on loopback,
pelta-tango registered in it and serving a virtual chain, and a Taurus window
on the stages; or, with --tango-host, a Taurus window on a chain that a
facility's Tango database already has. tools/control-room installs what it
needs and runs this.

    control_room.py --vchain VCHAIN --server SERVER [--stages N] [--trend] [--slow SECONDS] [--demo]
                    [--screenshot FILE]
    control_room.py --tango-host HOST:PORT [--chain DEVICE] [--trend] [--screenshot FILE]

Odd stages are linear, in mm, even ones rotary, in degrees, 100 steps to
the unit, as registered in the database (Position's and DialPosition's unit
and format, Step_per_unit); each travels 10000 steps either way on the
virtual chain (100 mm, 100 degrees) and refuses a move beyond with an Error
reply. --slow makes every stage answer that late,
so that a move shows MOVING. --demo, once the window shows the positions,
moves stage 1 by 5 mm and sends stage 2 (stage 1 when alone) beyond its
travel, so that the trend shows a step and the window an ALARM and its
reason; with --slow too, it then moves stage 3 (stage 1 with two stages).

With --tango-host it starts no database, chain or server: the window shows
the chain device (pelta/chain/1 unless --chain names another) and the
PeltaStage devices of the server that exports it, ordered by stage, in the
units and formats the database gives them.

With --screenshot FILE it waits until every row shows what the server says
(and what the demo did, with --demo: the last stage MOVING), prints what
the window shows, writes a PNG of the window and ends; without it the window
stays until it is closed. Without a display, or with --screenshot, the window
is drawn on an Xvfb display of its own. However it ends (the window closed,
the screenshot written, SIGTERM, SIGINT, SIGHUP, a failure), it stops the
processes it started, by their PIDs, newest first, and removes its scratch
folder.
"""

import argparse
import collections
import contextlib
import os
import re
import select
import shutil
import signal
import socket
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
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
FACILITY_CHAIN = "pelta/chain/1"


# A stage as the window shows it: Position's unit and format, from the database.
Stage = collections.namedtuple("Stage", "title device unit number_format")


class Failure(RuntimeError):
    """What kept the control room from showing the chain, for the operator."""


class Interrupted(BaseException):
    """A signal to end, raised where the control room was starting; a
    BaseException, as KeyboardInterrupt is, so that no `except Exception`
    takes it for a failure to retry."""


class Room:
    """What the control room started, and its end on every path: the
    processes, by their PIDs, newest first (the window's display, the
    server on its chain, DataBaseds, MariaDB), then the scratch folder.

    SIGTERM, SIGINT and SIGHUP end it. While it starts (`starting`), a
    signal raises Interrupted where it is, except within `held`, where a
    process is started and recorded, which raises it after; while the window
    is open, it ends the window's loop (`quit`); at any other time, and
    during the end itself, it is only noted, so that the end runs whole.
    Each process runs in a process group of its own: a Ctrl-C on the
    terminal reaches the control room alone, which then ends them in order."""

    def __init__(self):
        self.signal = None
        self.interruptible = False
        self.holding = 0
        self.quit = None
        self.processes = []  # (process, how to stop it)
        self.contexts = contextlib.ExitStack()
        self.folder = None

    def on_signal(self, number, frame):
        first = self.signal is None
        self.signal = self.signal or number
        if not first:
            return
        if self.interruptible and not self.holding:
            raise Interrupted(number)
        if self.quit:
            self.quit()

    def check(self):
        if self.signal and self.interruptible and not self.holding:
            raise Interrupted(self.signal)

    def starting(self):
        """From here on a signal interrupts the start."""
        self.interruptible = True
        self.check()

    def windowed(self, quit):
        """From here on a signal ends the window's loop, by `quit`."""
        self.quit = quit
        self.interruptible = False
        if self.signal:
            quit()

    @contextlib.contextmanager
    def held(self):
        """Without a signal's exception in between: one that comes is raised after."""
        self.holding += 1
        try:
            yield
        finally:
            self.holding -= 1
        self.check()

    def start(self, argv, stop=pelta_test_database.stop, **how):
        """A process, as subprocess.Popen starts it, recorded to be ended by
        `stop`. Should the control room itself be killed or crash, the
        kernel ends it (its parent-death signal)."""
        with self.held():
            process = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "--", *map(str, argv)],
                                       process_group=0, **how)
            self.processes.append((process, stop))
        return process

    def enter(self, context):
        """Enters a context that the end leaves, after the processes."""
        return self.contexts.enter_context(context)

    def __enter__(self):
        for number in ENDING_SIGNALS:
            # One ignored from the start stays so: nohup's SIGHUP, a background job's SIGINT.
            if signal.getsignal(number) is not signal.SIG_IGN:
                signal.signal(number, self.on_signal)
        # omniORB's local sockets live here too: a short path.
        self.folder = tempfile.mkdtemp(prefix="pelta-control-room-", dir="/tmp")
        return self

    def __exit__(self, kind, value, trace):
        self.interruptible, self.quit = False, None
        for process, stop in reversed(self.processes):
            try:
                stop(process)
            except Exception as failed:  # the others are still to be ended
                print(f"control-room: ending process {process.pid}: {failed}", file=sys.stderr)
                with contextlib.suppress(OSError):
                    process.kill()
        try:
            self.contexts.close()
        finally:
            if self.folder:
                shutil.rmtree(self.folder, ignore_errors=True)
        if self.signal:
            print(f"control-room: {signal.Signals(self.signal).name}: ended what it started", file=sys.stderr)
        return kind is Interrupted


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


def tango_host(text):
    name, _, port = text.rpartition(":")
    if not name or not port.isdigit() or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError(f"'{text}' is no HOST:PORT, as in TANGO_HOST")
    return text


def parse():
    parser = argparse.ArgumentParser(prog="control-room",
                                     description="A Tango control room on a virtual chain of stages, "
                                                 "or on a chain of a facility's Tango database.")
    parser.add_argument("--vchain", help="the virtual chain's program (tools/control-room gives it)")
    parser.add_argument("--server", help="pelta-tango (tools/control-room gives it)")
    parser.add_argument("--stages", type=int, choices=range(1, 9), metavar="N", help="1 to 8 (default 3)")
    parser.add_argument("--trend", action="store_true", help="also a trend of the positions")
    parser.add_argument("--slow", type=slowness, metavar="SECONDS",
                        help="every stage answers SECONDS late, so that MOVING shows (default 0)")
    parser.add_argument("--demo", action="store_true",
                        help="move stage 1, and send stage 2 beyond its travel, once the window is up")
    parser.add_argument("--screenshot", metavar="FILE", help="write a PNG of the window, then end")
    parser.add_argument("--tango-host", type=tango_host, metavar="HOST:PORT",
                        help="show a chain of this Tango database, starting nothing but the window")
    parser.add_argument("--chain", metavar="DEVICE",
                        help=f"with --tango-host: the chain device (default {FACILITY_CHAIN})")
    arguments = parser.parse_args()
    if arguments.tango_host:
        given = [option for option, value in (("--stages", arguments.stages), ("--slow", arguments.slow),
                                              ("--demo", arguments.demo or None)) if value is not None]
        if given:
            parser.error(f"{' and '.join(given)} {'is' if len(given) == 1 else 'are'} only for the control "
                         "room's own virtual chain; with --tango-host the window shows the facility's chain as it is")
        arguments.chain = arguments.chain or FACILITY_CHAIN
    else:
        if arguments.chain:
            parser.error("--chain names a device of --tango-host's database; "
                         f"a chain of the control room's own is always {FACILITY_CHAIN}")
        if not (arguments.vchain and arguments.server):
            parser.error("--vchain and --server are needed for a virtual chain of the control room's own "
                         "(tools/control-room gives them), or --tango-host for a facility's chain")
        arguments.vchain, arguments.server = os.path.abspath(arguments.vchain), os.path.abspath(arguments.server)
        arguments.stages = arguments.stages or 3
        arguments.slow = arguments.slow or 0
    if arguments.screenshot:
        arguments.screenshot = os.path.abspath(arguments.screenshot)
    return arguments


def start_xvfb(room):
    """An X display of our own: Xvfb takes the first free number and says which."""
    reader, writer = os.pipe()
    try:
        xvfb = room.start(["Xvfb", "-displayfd", writer, "-screen", "0", "1600x1600x24", "-nolisten", "tcp"],
                          pass_fds=(writer,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=open(os.path.join(room.folder, "xvfb.log"), "w"))
        os.close(writer)
        writer = None
        said = b""
        deadline = time.monotonic() + 10
        while not said.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([reader], [], [], 0.5)[0]:
                piece = os.read(reader, 16)
                if not piece:
                    break
                said += piece
        if not said.strip().isdigit():
            raise Failure("Xvfb did not start: see " + os.path.join(room.folder, "xvfb.log"))
        return xvfb, f":{said.strip().decode()}"
    finally:
        os.close(reader)
        if writer is not None:
            os.close(writer)


def serve(arguments, room, host, environment):
    stages = range(1, arguments.stages + 1)
    devices = [("PeltaChain", FACILITY_CHAIN)] + [("PeltaStage", f"pelta/stage/{n}") for n in stages]
    # Step_per_unit is memorized: the server takes its value from the database at start.
    pelta_test_database.register(
        host, f"pelta-tango/{INSTANCE}", devices,
        {FACILITY_CHAIN: {"Stages": [str(arguments.stages)], "Files": [os.path.join(room.folder, "positions")]}},
        {f"pelta/stage/{n}": {"Position": {"unit": [look(n)[0]], "format": [look(n)[1]]},
                              "DialPosition": {"unit": [look(n)[0]], "format": [look(n)[1]]},
                              "Step_per_unit": {"__value": [repr(look(n)[2])]}}
         for n in stages})
    chain = [word for n in stages for word in ("--position", f"{n}={START_STEPS[n - 1]}",
                                               "--range", f"{n}={-TRAVEL}:{TRAVEL}")]
    if arguments.slow:
        chain += [word for n in stages for word in ("--late", f"{n}={arguments.slow:g}")]
    return room.start(pelta_vchain.command([arguments.server, "--listen", "127.0.0.1", INSTANCE],
                                           "--stages", arguments.stages, *chain, vchain=arguments.vchain),
                      stop=pelta_vchain.ensure_stopped, env=environment, cwd=room.folder, stdin=subprocess.DEVNULL,
                      stdout=subprocess.DEVNULL, stderr=open(os.path.join(room.folder, "server.log"), "w"))


def own_chain(arguments, room, environment):
    """A database, the server registered in it and serving a virtual chain:
    TANGO_HOST and the stages, once the server knows where each is."""
    import tango
    # MariaDB's bootstrap script runs a server of its own, which would outlive a
    # script ended midway: a signal waits the few seconds until the database is up.
    with room.held():
        host = room.enter(pelta_test_database.own_database(room.folder, environment, start=room.start))
    environment["TANGO_HOST"] = host
    os.environ["TANGO_HOST"] = host
    chain = serve(arguments, room, host, environment)
    stages = [tango.DeviceProxy(f"tango://{host}/pelta/stage/{n}") for n in range(1, arguments.stages + 1)]
    # The server asks every stage where it is at start, each --slow late.
    if not pelta_test_database.wait_until_reachable(
            lambda: chain.poll() is not None or all(
                stage.read_attribute("Position").quality == tango.AttrQuality.ATTR_VALID for stage in stages),
            seconds=30 + 2 * arguments.slow * arguments.stages) or chain.poll() is not None:
        with open(os.path.join(room.folder, "server.log")) as log:
            raise Failure("pelta-tango did not come up: " + log.read())
    print(f"control-room: TANGO_HOST={host}; {FACILITY_CHAIN} and pelta/stage/1 to "
          f"pelta/stage/{arguments.stages}", flush=True)
    return host, [Stage(f"Stage {n}", f"pelta/stage/{n}", *look(n)[:2]) for n in range(1, arguments.stages + 1)]


def stage_number(text):
    """A stage's number as the server reads it, or None."""
    return int(text) if re.fullmatch(r"[0-9]{1,3}", text) and 1 <= int(text) <= 255 else None


def facility_chain(host, chain):
    """The PeltaStage devices of the server that exports `chain`, in the
    order of their stages (the property Stage, else the last field of the
    name, as the server takes them; those with neither last), each with its
    Position's unit and format."""
    import tango
    name, _, port = host.rpartition(":")
    try:
        database = tango.Database(name, int(port))
    except tango.DevFailed as failed:
        raise Failure(f"no Tango database answers at {host}: {failed.args[0].desc.strip()}") from None
    try:
        info = database.get_device_info(chain)
    except tango.DevFailed:
        raise Failure(f"the Tango database at {host} has no device {chain}") from None
    if info.class_name != "PeltaChain":
        raise Failure(f"{chain} is a {info.class_name}, not a PeltaChain")
    listed = list(database.get_device_class_list(info.ds_full_name))
    devices = [device for device, klass in zip(listed[::2], listed[1::2]) if klass == "PeltaStage"]
    numbered = []
    for device in devices:
        given = list(database.get_device_property(device, "Stage")["Stage"])
        numbered.append((stage_number(given[0] if given and given[0] else device.rsplit("/", 1)[1]), device))
    numbered.sort(key=lambda pair: (pair[0] is None, pair[0] or 0, pair[1]))
    stages, titled = [], set()
    for number, device in numbered:
        # A second device of the same stage is refused by the server (FAULT), and shown by its name.
        title = f"Stage {number}" if number is not None and number not in titled else device
        titled.add(number)
        try:
            settings = tango.DeviceProxy(f"tango://{host}/{device}").get_attribute_config("Position")
            unit, number_format = settings.unit, settings.format
        except tango.DevFailed:
            unit, number_format = "", ""  # not running: the window shows that
        stages.append(Stage(title, device, unit, number_format))
    print(f"control-room: TANGO_HOST={host}; {chain} and " + (", ".join(device for _, device in numbered)
                                                               or "no stages"), flush=True)
    return stages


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


def wake_on_signals(room, application):
    """Qt's loop runs no Python until something wakes it, and so no signal
    handler: the signal's wakeup byte does, and the handler then ends the loop."""
    from taurus.external.qt import Qt
    reader, writer = socket.socketpair()
    reader.setblocking(False)
    writer.setblocking(False)
    signal.set_wakeup_fd(writer.fileno())
    notifier = Qt.QSocketNotifier(reader.fileno(), Qt.QSocketNotifier.Read)
    notifier.activated.connect(lambda: reader.recv(64))
    room.enter(contextlib.closing(reader))
    room.enter(contextlib.closing(writer))
    room.contexts.callback(signal.set_wakeup_fd, -1)  # before the socket closes
    room.wakeup = notifier  # as long as the loop
    # Posted, for a signal may come before the loop runs, where exit() does nothing.
    room.windowed(lambda: Qt.QTimer.singleShot(0, lambda: application.exit(1)))


def show(arguments, room, host, chain, stages):
    from taurus.external.qt import Qt
    from taurus.qt.qtgui.application import TaurusApplication

    application = TaurusApplication(sys.argv[:1], cmd_line_parser=None, app_name="pelta control room")
    from control_room_window import Window
    title = (f"pelta control room: {chain} at {host}" if arguments.tango_host
             else f"pelta control room: {len(stages)} stages")
    window = Window(host, chain, stages, arguments.trend, title)
    window.panel.show()
    wake_on_signals(room, application)
    demo = Demo(arguments, host) if arguments.demo else None
    if demo:
        # Once the window shows where the stages are, so that the trend has the step.
        def begin():
            if window.positions_shown():
                demo.start()
            else:
                Qt.QTimer.singleShot(200, begin)
        Qt.QTimer.singleShot(200, begin)
    deadline = time.monotonic() + 60 + 8 * (arguments.slow or 0) * len(stages)
    outcome = {"code": 1}

    def ready():
        return window.settled() and (not demo or (demo.ended.is_set() and demo.shown(window)))

    def give_up(why):
        print(f"control-room: {why}; the window showed:", file=sys.stderr)
        for name, text in window.shown():
            print(f"  {name}: {text}", file=sys.stderr)
        application.quit()

    def look_again():
        if demo and demo.failure:
            give_up(demo.failure)
        elif ready():
            if arguments.screenshot:
                window.fit()
                # The trend draws its curves on up to now twice a second.
                Qt.QTimer.singleShot(600 if arguments.trend else 100, capture)
            else:
                print("control-room: the window is up; closing it ends the control room", flush=True)
        elif time.monotonic() > deadline:
            if arguments.screenshot:
                give_up("the window did not show the stages in time")
            else:
                print("control-room: the window did not show every stage in time", file=sys.stderr, flush=True)
        else:
            Qt.QTimer.singleShot(100, look_again)

    def capture():
        for name, text in window.shown():
            print(f"control-room: shown: {name}: {text}", flush=True)
        outcome["code"] = 0 if window.panel.grab().save(arguments.screenshot, "PNG") else 1
        application.quit()

    Qt.QTimer.singleShot(100, look_again)
    code = application.exec_()
    return outcome["code"] if arguments.screenshot else code


def run(arguments, room):
    room.starting()
    environment = dict(os.environ, ORBunixTransportDirectory=os.path.join(room.folder, "omni"))
    os.mkdir(environment["ORBunixTransportDirectory"])
    os.environ["ORBunixTransportDirectory"] = environment["ORBunixTransportDirectory"]
    print(f"control-room: scratch folder {room.folder}, with the logs; removed at the end", flush=True)
    if arguments.tango_host:
        host, chain = arguments.tango_host, arguments.chain
        os.environ["TANGO_HOST"] = host
        stages = facility_chain(host, chain)
    else:
        chain = FACILITY_CHAIN
        host, stages = own_chain(arguments, room, environment)
    if arguments.screenshot or not os.environ.get("DISPLAY"):
        _, display = start_xvfb(room)
        os.environ["DISPLAY"] = display
        print(f"control-room: the window is drawn on Xvfb display {display}, of its own", flush=True)
    return show(arguments, room, host, chain, stages)


def main():
    arguments = parse()
    code = 1
    with Room() as room:
        try:
            code = run(arguments, room)
        except Failure as failure:
            print(f"control-room: {failure}", file=sys.stderr)
    return 128 + room.signal if room.signal else code


if __name__ == "__main__":
    sys.exit(main())
