"""A control room on this machine: a Tango database of its own on loopback,
pelta-tango registered in it and serving a virtual chain, and a Taurus window
on the stages. tools/control-room installs what it needs and runs this.

    control_room.py --vchain VCHAIN --server SERVER [--stages N] [--trend] [--screenshot FILE]

With --screenshot FILE it waits until every stage's position is shown,
writes a PNG of the window and ends everything it started; without it the
window stays until it is closed. Without a display, or with --screenshot,
the window is drawn on an Xvfb display of its own.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pelta_test_database
import pelta_vchain

INSTANCE = "control-room"
START_POSITIONS = (1200, -350, 4800, 75, 2500, -1800, 640, 3300)


def parse():
    parser = argparse.ArgumentParser(description="A Tango control room on a virtual chain of stages.")
    parser.add_argument("--vchain", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--stages", type=int, default=3, choices=range(1, 9), metavar="N", help="1 to 8 (default 3)")
    parser.add_argument("--trend", action="store_true", help="also a trend of the positions")
    parser.add_argument("--screenshot", metavar="FILE", help="write a PNG of the window, then end")
    arguments = parser.parse_args()
    arguments.vchain, arguments.server = os.path.abspath(arguments.vchain), os.path.abspath(arguments.server)
    return arguments


def start_xvfb(folder):
    """An X display of our own: the first free number from 90 on."""
    for number in range(90, 140):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            break
    xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(folder, "xvfb.log"), "w"))
    deadline = time.monotonic() + 10
    while not os.path.exists(f"/tmp/.X11-unix/X{number}") and time.monotonic() < deadline:
        if xvfb.poll() is not None:
            raise RuntimeError("Xvfb did not start")
        time.sleep(0.05)
    return xvfb, f":{number}"


def serve(arguments, folder, host, environment):
    devices = [("PeltaChain", "pelta/chain/1")] + [("PeltaStage", f"pelta/stage/{n}")
                                                  for n in range(1, arguments.stages + 1)]
    pelta_test_database.register(
        host, f"pelta-tango/{INSTANCE}", devices,
        {"pelta/chain/1": {"Stages": [str(arguments.stages)], "Files": [os.path.join(folder, "positions")]}},
        {f"pelta/stage/{n}": {"Position": {"label": [f"Stage {n} position"]}}
         for n in range(1, arguments.stages + 1)})
    positions = [word for n in range(1, arguments.stages + 1) for word in ("--position", f"{n}={START_POSITIONS[n - 1]}")]
    return pelta_vchain.start([arguments.server, INSTANCE], "--stages", arguments.stages, *positions,
                              vchain=arguments.vchain, env=environment, cwd=folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "server.log"), "w"))


def window(arguments, host):
    """The control room's window: a form of the stages and the chain, the
    chain's Status below it (Taurus 5.0's form fails drawing a Status row:
    a label shows it instead), and the trend of the positions."""
    from taurus.external.qt import Qt
    from taurus.qt.qtgui.display import TaurusLabel
    from taurus.qt.qtgui.panel import TaurusForm

    device = f"tango://{host}/pelta"
    stages = range(1, arguments.stages + 1)
    form = TaurusForm()
    form.setModel([model for n in stages for model in (f"{device}/stage/{n}/State", f"{device}/stage/{n}/Position")]
                  + [f"{device}/chain/1/State"])
    status = TaurusLabel()
    status.setModel(f"{device}/chain/1/Status")
    status.setAlignment(Qt.Qt.AlignLeft | Qt.Qt.AlignVCenter)
    # Every State row says whose it is (Tango labels no State attribute).
    for item in form:
        model = str(item.getModelName()).lower()
        if model.endswith("/state"):
            owner = model.split("/pelta/")[1].rsplit("/", 1)[0]
            item.setLabelConfig("Chain state" if owner.startswith("chain") else f"Stage {owner.split('/')[1]} state")
    panel = Qt.QWidget()
    panel.setWindowTitle(f"pelta control room: {arguments.stages} stages")
    layout = Qt.QVBoxLayout(panel)
    layout.addWidget(form)
    layout.addWidget(Qt.QLabel("Chain status"))
    layout.addWidget(status)
    if arguments.trend:
        from taurus_pyqtgraph import TaurusTrend
        from taurus_pyqtgraph.taurustrendset import TaurusTrendSet
        trend = TaurusTrend()
        trend.setModel([f"{device}/stage/{n}/Position" for n in stages])
        # Each curve named for its stage, not "Position[0]", in the legend too.
        for item in trend.getPlotItem().listDataItems():
            if isinstance(item, TaurusTrendSet):
                number = str(item.getModelName()).split("/stage/")[1].split("/")[0]
                item._setCurveNames([f"Stage {number} position"])
        if trend.getPlotItem().legend is not None:
            trend.getPlotItem().legend.clear()
            for item in trend.getPlotItem().listDataItems():
                if item.name():
                    trend.getPlotItem().legend.addItem(item, item.name())
        trend.setMinimumHeight(300)
        layout.addWidget(trend)
    panel.resize(900, 820 if arguments.trend else 420)
    return panel, form, status


def positions_shown(form, stages):
    """Whether every Position row of the form shows a number."""
    shown = 0
    for item in form:
        model = item.getModelName() if hasattr(item, "getModelName") else str(item.getModel())
        if model.lower().endswith("/position"):
            text = item.readWidget().text() if item.readWidget() else ""
            shown += bool(text.strip()) and "-" * 3 not in text and text.strip().lstrip("-").isdigit()
    return shown == len(stages)


def show(arguments, host):
    from taurus.external.qt import Qt
    from taurus.qt.qtgui.application import TaurusApplication

    application = TaurusApplication(sys.argv[:1], cmd_line_parser=None, app_name="pelta control room")
    panel, form, status = window(arguments, host)
    panel.show()
    if not arguments.screenshot:
        return application.exec_()
    stages = range(1, arguments.stages + 1)
    deadline = time.monotonic() + 60
    outcome = {"code": 1}

    def look():
        if positions_shown(form, stages) and status.text().strip():
            # The other rows settle too, and a trend draws a few points.
            Qt.QTimer.singleShot(4000 if arguments.trend else 1000, capture)
        elif time.monotonic() > deadline:
            print("control-room: the positions were not shown within 60 s", file=sys.stderr)
            application.quit()
        else:
            Qt.QTimer.singleShot(200, look)

    def capture():
        outcome["code"] = 0 if panel.grab().save(arguments.screenshot, "PNG") else 1
        application.quit()

    Qt.QTimer.singleShot(200, look)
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
            if not pelta_test_database.wait_until_reachable(
                    lambda: all(stage.read_attribute("Position").quality == tango.AttrQuality.ATTR_VALID
                                for stage in stages)):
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
