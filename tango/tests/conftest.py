"""A fresh virtual chain and a fresh pelta-tango on it for each test, on a
port of its own on 127.0.0.1, and the trace of what crossed the line.

The whole session runs under the virtual chain's rig too (see
tango/CMakeLists.txt), so nothing here can meet the machine's serial port.
"""

import dataclasses
import os
import shutil
import signal
import subprocess
import threading
import tempfile
import time
import xml.etree.ElementTree as xml

import pelta_vchain
from pelta_vchain import wait_for
import pytest
import tango

VCHAIN = os.environ.get("PELTA_VCHAIN", "")
SERVER = os.environ.get("PELTA_TANGO", "")


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a file system of its own, 16 KiB: small_disk.fill() fills
    it up, small_disk.free() frees it again."""
    folder = tmp_path / "small"
    folder.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", str(folder)], check=True)

    class Disk:
        path = folder

        @staticmethod
        def fill():
            try:
                with open(folder / "filler", "wb") as filler:
                    while True:
                        filler.write(b"x" * 1024)
                        filler.flush()
            except OSError:
                pass  # full

        @staticmethod
        def free():
            os.unlink(folder / "filler")

    try:
        yield Disk
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=False)


@pytest.fixture
def omni_folder():
    """A folder for omniORB's local sockets: their paths must fit in 108 bytes."""
    folder = tempfile.mkdtemp(prefix="omni-", dir="/tmp")
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def pytest_sessionstart(session):
    if not (os.access(VCHAIN, os.X_OK) and os.access(SERVER, os.X_OK)):
        pytest.exit("PELTA_VCHAIN and PELTA_TANGO must name the programs; run the tests through ctest", 2)


def sent_frames(trace_path):
    """(seconds, frame) of each frame sent so far."""
    return [(piece.seconds, piece.data) for piece in pelta_vchain.sent_pieces(trace_path)]


@dataclasses.dataclass
class Served:
    process: subprocess.Popen
    port: int
    folder: str
    trace: str
    settled_after: int = 0  # the frames of the questions the server asked on its own at start

    def device(self, name):
        return self.device_by_name(f"pelta/{name}")

    def device_by_name(self, name):
        return tango.DeviceProxy(f"tango://127.0.0.1:{self.port}/{name}#dbase=no")

    @property
    def sent(self):
        """The frames sent since the server settled: what the test made it send."""
        return [data for _, data in self.sent_at]

    @property
    def sent_at(self):
        return sent_frames(self.trace)[self.settled_after:]

    @property
    def all_sent(self):
        return [data for _, data in sent_frames(self.trace)]

    def settle(self, stages):
        """Waits until the server has asked every stage where it is, as it does at start."""
        def known(number):
            stage = self.device(f"stage/{number}")
            return (stage.read_attribute("Position").quality == tango.AttrQuality.ATTR_VALID
                    or stage.state() == tango.DevState.FAULT)
        assert wait_for(lambda: all(known(number) for number in range(1, stages + 1)), seconds=30)
        self.settled_after = len(sent_frames(self.trace))

    def server_pid(self):
        return pelta_vchain.child_of(self.process)

    def stop(self, how=signal.SIGTERM):
        """Signals the server; returns its exit code and how long it took."""
        start = time.monotonic()
        code = pelta_vchain.stop_server(self.process, how)
        return code, time.monotonic() - start


def logged(path):
    """(level, logger, message) of each event in a Tango file target: the audit log."""
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as text:
        events = xml.fromstring("<log>" + text.read().replace("log4j:", "") + "</log>")
    return [(event.get("level"), event.get("logger"), event.findtext("message")) for event in events]




class Events:
    """Change events (or events of another kind) of one attribute, as a client sees them."""

    def __init__(self, proxy, attribute, kind=tango.EventType.CHANGE_EVENT):
        self.values = []
        self._qualities = []
        self._pushes = []
        self._lock = threading.Lock()
        self._proxy = proxy
        self._id = proxy.subscribe_event(attribute, kind, self._push)

    def _push(self, event):
        if not event.err and event.attr_value is not None:
            with self._lock:
                self.values.append(event.attr_value.value)
                self._qualities.append((event.attr_value.value, event.attr_value.quality))
                self._pushes.append((event.attr_value.value, event.attr_value.quality,
                                     event.attr_value.time.totime()))

    def seen(self):
        with self._lock:
            return list(self.values)

    def pushed(self):
        """The values of the events as pushed: the client may hand the first
        pushed after its subscription over twice, with the same time."""
        with self._lock:
            pushes = [push for index, push in enumerate(self._pushes) if push not in self._pushes[:index]]
        return [value for value, _, _ in pushes]

    def qualities(self):
        with self._lock:
            return list(self._qualities)

    def pushed_qualities(self):
        """(value, quality) of the events as pushed, as pushed() counts them."""
        with self._lock:
            pushes = [push for index, push in enumerate(self._pushes) if push not in self._pushes[:index]]
        return [(value, quality) for value, quality, _ in pushes]

    def close(self):
        self._proxy.unsubscribe_event(self._id)


# Attribute settings that are refused whole, with and without a database:
# (the changes to Position's settings, the refusal).
REFUSED_SETTINGS = [
    ({"label": "New label", "min_value": "abc"}, "Position's min_value 'abc' is no number"),
    ({"min_value": "500", "max_value": "100"}, "Position's min_value 500 is not below its max_value 100"),
    ({"max_value": "1e999"}, "Position's max_value '1e999' is beyond what a DevDouble holds, finite numbers"),
]


def changed_settings(proxy, attribute, changes):
    """The attribute's settings as read, with `changes` made to them."""
    settings = proxy.get_attribute_config(attribute)
    for name, value in changes.items():
        setattr(settings, name, value)
    return settings


def shown_settings(proxy, attribute):
    """What a GUI shows of the attribute's settings."""
    settings = proxy.get_attribute_config(attribute)
    return (settings.label, settings.unit, settings.format, settings.min_value, settings.max_value,
            settings.alarms.min_alarm, settings.alarms.max_alarm)


@pytest.fixture
def serve(tmp_path, omni_folder):
    """serve(*chain options, stages=3, server_options=(), wrapped=(), default_refresh=False): a
    server on a fresh chain, run through the command `wrapped` if given (it execs the server, which
    keeps its PID), with --refresh 0 unless the options give one or default_refresh asks for the default."""
    started = []

    def start(*options, stages=3, files=None, settled=True, server_options=(), wrapped=(), default_refresh=False):
        # The server's own questions every 5 s of an idle line would come
        # between the frames a test counts: off unless a test asks for them.
        if "--refresh" not in server_options and not default_refresh:
            server_options = ["--refresh", "0", *server_options]
        trace = str(tmp_path / f"trace{len(started)}.tsv")
        folder = files or str(tmp_path / "positions")
        environment = dict(os.environ, ORBunixTransportDirectory=omni_folder)
        process, address = pelta_vchain.start_server(
            [*wrapped, SERVER, "--stages", stages, "--port", "0", "--files", folder, *server_options],
            "--stages", stages, *options, trace=trace, stderr=subprocess.PIPE, cwd=tmp_path, env=environment)
        served = Served(process, address.port, folder, trace)
        started.append(served)
        assert address.host == "127.0.0.1", f"the server listens on {address.host}"
        if settled:
            served.settle(stages)
        return served

    yield start
    for served in started:
        pelta_vchain.ensure_stopped(served.process)
