"""pelta-tango as a Tango server registered in a Tango database: our own
MariaDB on a temporary folder and a loopback port, the tables of tango-db, DataBaseds
on a free loopback port, and a client that finds the devices by name."""

import os
import subprocess
import sys

import pelta_test_database
import pelta_vchain
import pytest
import tango
from pelta_test_database import wait_until_reachable
from pelta_vchain import frame, stop_server

from conftest import REFUSED_SETTINGS, SERVER, changed_settings, shown_settings

SCAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples", "scan.py")
pytestmark = pytest.mark.skipif(not pelta_test_database.available(), reason="needs tango-db and mariadb-server")


def frames_sent(trace):
    return [piece.data for piece in pelta_vchain.sent_pieces(trace)]


@pytest.fixture
def database(tmp_path, omni_folder):
    """A Tango database of our own; yields its TANGO_HOST."""
    environment = dict(os.environ, ORBunixTransportDirectory=omni_folder)
    with pelta_test_database.own_database(str(tmp_path), environment) as host:
        os.environ["TANGO_HOST"] = host  # this machine's /etc/tangorc names another host
        try:
            yield host
        finally:
            os.environ.pop("TANGO_HOST", None)


def register(host, devices, properties, server="pelta-tango/pelta"):
    pelta_test_database.register(host, server, devices, properties)


def test_the_server_registers_and_clients_find_its_devices_by_name(database, tmp_path, omni_folder):
    register(database,
             [("PeltaChain", "pelta/chain/1"), ("PeltaStage", "pelta/stage/1"), ("PeltaStage", "lab/axis/theta")],
             {"lab/axis/theta": {"Stage": ["2"]}})
    trace = tmp_path / "trace.tsv"
    environment = dict(os.environ, TANGO_HOST=database, ORBunixTransportDirectory=omni_folder)
    server = pelta_vchain.start(
        [SERVER, "--stages", "2", "--files", tmp_path / "positions", "pelta"], "--stages", "2", "--position", "2=77",
        trace=trace, env=environment, cwd=tmp_path, stdout=subprocess.DEVNULL,
        stderr=open(tmp_path / "server.log", "w"))
    try:
        first = tango.DeviceProxy("pelta/stage/1")
        assert wait_until_reachable(lambda: first.state() == tango.DevState.ON), (tmp_path / "server.log").read_text()
        theta = tango.DeviceProxy("lab/axis/theta")
        # At start the server asks every stage where it is, on its own.
        assert wait_until_reachable(lambda: theta.read_attribute("Position").value == 77)
        settled = len(frames_sent(trace))
        assert frames_sent(trace) == [frame(1, 60, 0), frame(2, 60, 0)]
        theta.command_inout("Refresh")
        assert wait_until_reachable(lambda: theta.read_attribute("Position").value == 77)
        first.write_attribute("Position", 300)
        assert wait_until_reachable(lambda: first.read_attribute("Position").value == 300)
        assert tango.DeviceProxy("pelta/chain/1").read_attribute("StageCount").value == 2
    finally:
        stop_server(server)
    assert server.returncode == 0
    assert frames_sent(trace)[settled:] == [frame(2, 60, 0), frame(1, 20, 300), frame(1, 60, 0)]


# Each test has a database of its own: PyTango keeps the first one it met as
# the default, so names carry their database.
def test_a_device_without_a_usable_stage_number_faults_and_sends_nothing(database, tmp_path, omni_folder):
    register(database,
             [("PeltaChain", "pelta/chain/1"), ("PeltaStage", "lab/axis/theta"), ("PeltaStage", "pelta/stage/300"),
              ("PeltaStage", "lab/axis/x"), ("PeltaStage", "lab/axis/a"), ("PeltaStage", "lab/axis/b")],
             {"lab/axis/x": {"Stage": ["2x"]}, "lab/axis/a": {"Stage": ["2"]}, "lab/axis/b": {"Stage": ["2"]}})
    trace = tmp_path / "trace.tsv"
    environment = dict(os.environ, TANGO_HOST=database, ORBunixTransportDirectory=omni_folder)
    server = pelta_vchain.start(
        [SERVER, "--stages", "2", "--files", tmp_path / "positions", "pelta"], "--stages", "2",
        trace=trace, env=environment, cwd=tmp_path, stdout=subprocess.DEVNULL,
        stderr=open(tmp_path / "server.log", "w"))
    try:
        chain = tango.DeviceProxy(f"tango://{database}/pelta/chain/1")
        assert wait_until_reachable(lambda: chain.state() == tango.DevState.ON), (tmp_path / "server.log").read_text()
        expected = {
            "lab/axis/theta": "The name lab/axis/theta ends in no stage number from 1 to 255: "
                              "give the device a property Stage.",
            "pelta/stage/300": "The name pelta/stage/300 ends in no stage number from 1 to 255: "
                               "give the device a property Stage.",
            "lab/axis/x": "The property Stage is '2x': a stage is a whole number from 1 to 255.",
        }
        for name, status in expected.items():
            device = tango.DeviceProxy(f"tango://{database}/{name}")
            assert device.state() == tango.DevState.FAULT
            assert device.status() == status
            with pytest.raises(tango.DevFailed, match="stage number|whole number"):
                device.write_attribute("Position", 5)
            with pytest.raises(tango.DevFailed):
                device.command_inout("Home")
        pair = [tango.DeviceProxy(f"tango://{database}/{name}") for name in ("lab/axis/a", "lab/axis/b")]
        # The server's own questions at start, to both stages it serves.
        assert wait_until_reachable(lambda: len(frames_sent(trace)) == 2
                                    and any(device.read_attribute("Position").value == 0 for device in pair))
        settled = 2
        states = sorted(str(device.state()) for device in pair)
        assert states == ["FAULT", "ON"]
        serving, refused = pair if pair[0].state() == tango.DevState.ON else pair[::-1]
        assert refused.status() == (f"Stage 2 is shown by {serving.name()} already: "
                                    "give this device another property Stage.")
        serving.write_attribute("Position", 9)
        assert wait_until_reachable(lambda: serving.read_attribute("Position").value == 9)
    finally:
        stop_server(server)
    assert server.returncode == 0
    assert frames_sent(trace)[settled:] == [frame(2, 20, 9), frame(2, 60, 0)]


def test_two_instances_serve_two_chains_side_by_side(database, tmp_path, omni_folder):
    # Each chain on a port of its own, named by the chain device's property Device.
    benches = {"bench1": "/dev/ttyUSB0", "bench2": "/dev/ttyUSB1"}
    for bench, device in benches.items():
        register(database, [("PeltaChain", f"lab/{bench}/chain"), ("PeltaStage", f"lab/{bench}/1"),
                            ("PeltaStage", f"lab/{bench}/2")],
                 {f"lab/{bench}/chain": {"Device": [device], "Stages": ["2"],
                                         "Files": [str(tmp_path / bench)]}},
                 server=f"pelta-tango/{bench}")
    environment = dict(os.environ, TANGO_HOST=database, ORBunixTransportDirectory=omni_folder)
    servers, traces = {}, {}
    for bench, device in benches.items():
        traces[bench] = tmp_path / f"{bench}.tsv"
        servers[bench] = pelta_vchain.start(
            [SERVER, bench], "--stages", "2", "--device", device, trace=traces[bench],
            env=environment, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=open(tmp_path / f"{bench}.log", "w"))
    try:
        stages = {bench: tango.DeviceProxy(f"tango://{database}/lab/{bench}/2") for bench in benches}
        for bench, stage in stages.items():
            assert wait_until_reachable(lambda: stage.read_attribute("Position").quality
                                        == tango.AttrQuality.ATTR_VALID), (tmp_path / f"{bench}.log").read_text()
        settled = {bench: len(frames_sent(traces[bench])) for bench in benches}
        stages["bench1"].write_attribute("Position", 11)
        stages["bench2"].write_attribute("Position", 22)
        for bench, target in (("bench1", 11), ("bench2", 22)):
            assert wait_until_reachable(lambda: stages[bench].read_attribute("Position").value == target)
        tango.DeviceProxy(f"tango://{database}/lab/bench2/chain").command_inout("SavePositions", "saved.txt")
        assert wait_until_reachable(lambda: (tmp_path / "bench2" / "saved.txt").exists())
    finally:
        for server in servers.values():
            stop_server(server)
    assert [server.returncode for server in servers.values()] == [0, 0]
    assert frames_sent(traces["bench1"])[settled["bench1"]:] == [frame(2, 20, 11), frame(2, 60, 0)]
    assert frames_sent(traces["bench2"])[settled["bench2"]:] == [
        frame(2, 20, 22), frame(2, 60, 0), frame(1, 60, 0), frame(2, 60, 0)]
    assert (tmp_path / "bench2" / "saved.txt").read_text() == "0\n22\n"


def start(database, tmp_path, omni_folder, *chain_options, stages=3):
    """pelta-tango (instance pelta) under a fresh chain: the chain and its trace."""
    trace = tmp_path / "trace.tsv"
    environment = dict(os.environ, TANGO_HOST=database, ORBunixTransportDirectory=omni_folder)
    server = pelta_vchain.start([SERVER, "pelta"], "--stages", stages, *chain_options, trace=trace, env=environment,
                                cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=open(tmp_path / "server.log", "w"))
    return server, trace


def refused(call, *arguments):
    """The first error of the DevFailed that the call raises: reason, description, origin."""
    with pytest.raises(tango.DevFailed) as failure:
        call(*arguments)
    first = failure.value.args[0]
    return first.reason, first.desc, first.origin


STAGES = [("PeltaChain", "pelta/chain/1")] + [("PeltaStage", f"pelta/stage/{n}") for n in (1, 2, 3)]
SAMPLE_LABEL = {"pelta/stage/2": {"Position": {"label": ["Sample X"]}}}


# The same settings are refused as without a database, and change nothing,
# in the device or in the database.
@pytest.mark.parametrize("changes, refusal", REFUSED_SETTINGS)
def test_refused_attribute_settings_change_nothing_with_a_database(database, tmp_path, omni_folder, changes, refusal):
    pelta_test_database.register(database, "pelta-tango/pelta", STAGES, None, SAMPLE_LABEL)
    server, trace = start(database, tmp_path, omni_folder)
    try:
        stage = tango.DeviceProxy(f"tango://{database}/pelta/stage/2")
        assert wait_until_reachable(lambda: stage.state() == tango.DevState.ON), (tmp_path / "server.log").read_text()
        before = shown_settings(stage, "Position")
        assert refused(stage.set_attribute_config, changed_settings(stage, "Position", changes))[:2] == (
            "PELTA_BadSetting", refusal)
        assert shown_settings(stage, "Position") == before
        stored = tango.Database(*database.split(":")).get_device_attribute_property("pelta/stage/2", ["Position"])
        assert {name: list(values) for name, values in stored["Position"].items()} == {"label": ["Sample X"]}
        stage.set_attribute_config(stage.get_attribute_config("Position"))  # a GUI's round trip
        stage.write_attribute("Position", 5)
        assert wait_until_reachable(lambda: stage.read_attribute("Position").value == 5)
    finally:
        stop_server(server)
    assert frames_sent(trace)[3:] == [frame(2, 20, 5), frame(2, 60, 0)]


def test_a_label_set_in_the_database_survives_start_and_init(database, tmp_path, omni_folder):
    pelta_test_database.register(database, "pelta-tango/pelta", STAGES, None, SAMPLE_LABEL)
    server, _ = start(database, tmp_path, omni_folder)
    try:
        sample, other = (tango.DeviceProxy(f"tango://{database}/pelta/stage/{n}") for n in (2, 1))
        admin = tango.DeviceProxy(f"tango://{database}/dserver/pelta-tango/pelta")
        assert wait_until_reachable(lambda: sample.state() == tango.DevState.ON), (tmp_path / "server.log").read_text()
        for reset in (None, lambda: sample.command_inout("Init"),
                      lambda: admin.command_inout("DevRestart", "pelta/stage/2")):
            if reset:
                reset()
            assert wait_until_reachable(lambda: sample.state() == tango.DevState.ON)
            settings = sample.get_attribute_config("Position")
            # The server's defaults where the database sets nothing.
            assert (settings.label, settings.format) == ("Sample X", "%.4f")
            assert other.get_attribute_config("Position").label == "Stage 1 position"
    finally:
        stop_server(server)
    assert server.returncode == 0


def test_the_chains_init_reads_its_properties_again(database, tmp_path, omni_folder):
    old, new = tmp_path / "old", tmp_path / "new"
    register(database, STAGES, {"pelta/chain/1": {"Stages": ["3"], "Files": [str(old)]}})
    server, trace = start(database, tmp_path, omni_folder)
    try:
        chain = tango.DeviceProxy(f"tango://{database}/pelta/chain/1")
        third = tango.DeviceProxy(f"tango://{database}/pelta/stage/3")
        assert wait_until_reachable(lambda: third.state() == tango.DevState.ON), (tmp_path / "server.log").read_text()
        tango.Database(*database.split(":")).put_device_property(
            "pelta/chain/1", {"Files": [str(new)], "RefreshPeriod": ["1"], "Stages": ["2"]})
        before = len(frames_sent(trace))
        chain.command_inout("Init")
        chain.command_inout("SavePositions", "saved.txt")
        assert wait_until_reachable(lambda: (new / "saved.txt").exists())
        assert (new / "saved.txt").read_text() == "0\n0\n"  # the two stages served now
        assert not old.exists()
        assert third.state() == tango.DevState.FAULT
        assert third.status() == (
            "Stage 3 is not served: the chain serves stages 1 to 2 (its property Stages, or --stages).")
        # The idle line is asked every second, by itself, and only the stages served.
        assert wait_until_reachable(lambda: frames_sent(trace)[before:].count(frame(1, 60, 0)) >= 4, seconds=10)
        assert set(frames_sent(trace)[before:]) == {frame(1, 60, 0), frame(2, 60, 0)}
        # A new Device: the line is opened anew.
        tango.Database(*database.split(":")).put_device_property("pelta/chain/1", {"Device": ["/dev/pelta-absent"]})
        chain.command_inout("Init")
        reason = ("The serial port /dev/pelta-absent could not be opened: open error 2 No such file or directory: "
                  "check the serial device and its permissions, then Restart the chain.")
        assert wait_until_reachable(lambda: chain.status() == reason)
        assert chain.state() == tango.DevState.FAULT
        closed = len(frames_sent(trace))
        first = tango.DeviceProxy(f"tango://{database}/pelta/stage/1")
        first.command_inout("Refresh")
        assert wait_until_reachable(lambda: first.status() == "Stage 1 has no port. " + reason)
        assert len(frames_sent(trace)) == closed
        # A property is read as strictly as the command line: " 3" is no number of stages.
        tango.Database(*database.split(":")).put_device_property("pelta/chain/1", {"Stages": [" 3"]})
        with pytest.raises(tango.DevFailed) as refusal:
            chain.command_inout("Init")
        assert refusal.value.args[0].reason == "PELTA_BadSetting"
        assert refusal.value.args[0].desc == "The property Stages must be a whole number from 0 to 255"
        assert chain.read_attribute("StageCount").value == 2  # as it was
    finally:
        stop_server(server)
    assert server.returncode == 0


def test_a_stage_outside_the_chain_faults_and_refuses_every_command(database, tmp_path, omni_folder):
    # pelta/stage/2's Stage is the property's default: empty, so its name's number.
    register(database,
             [("PeltaChain", "pelta/chain/1"), ("PeltaStage", "pelta/stage/2"), ("PeltaStage", "lab/axis/five")],
             {"lab/axis/five": {"Stage": ["5"]}, "pelta/stage/2": {"Stage": [""]}})
    server, trace = start(database, tmp_path, omni_folder)
    try:
        five = tango.DeviceProxy(f"tango://{database}/lab/axis/five")
        second = tango.DeviceProxy(f"tango://{database}/pelta/stage/2")
        assert wait_until_reachable(lambda: second.state() == tango.DevState.ON), (tmp_path / "server.log").read_text()
        why = "Stage 5 is not served: the chain serves stages 1 to 3 (its property Stages, or --stages)."
        assert five.state() == tango.DevState.FAULT and five.status() == why
        calls = {"Position": lambda: five.write_attribute("Position", 1)}
        for command, argument in (("Home", None), ("Refresh", None), ("MoveRelative", 1), ("DefinePosition", 1),
                                  ("Stop", None), ("Abort", None)):
            calls[command] = lambda command=command, argument=argument: five.command_inout(command, argument)
        for operation, call in calls.items():
            assert refused(call) == ("PELTA_NoStage", why, f"PeltaStage::{operation}")
        assert wait_until_reachable(lambda: len(frames_sent(trace)) == 3)
    finally:
        stop_server(server)
    assert frames_sent(trace) == [frame(n, 60, 0) for n in (1, 2, 3)]  # the server's own questions only


def test_coordinates_and_looks_stick_as_tango_keeps_them(database, tmp_path, omni_folder):
    # Offset, Sign and Step_per_unit are memorized attributes, the looks and
    # the limits attribute properties: the database keeps them, no file does.
    register(database, [("PeltaChain", "pelta/chain/1"), ("PeltaStage", "pelta/stage/1")], {})
    environment = dict(os.environ, TANGO_HOST=database, ORBunixTransportDirectory=omni_folder)
    files = tmp_path / "positions"

    def start(run, *options):
        trace = tmp_path / f"trace{run}.tsv"
        server = pelta_vchain.start(
            [SERVER, "--stages", "1", "--files", files, *options, "pelta"], "--stages", "1", "--position", "1=100",
            trace=trace, env=environment, cwd=tmp_path, stdout=subprocess.DEVNULL,
            stderr=open(tmp_path / f"server{run}.log", "w"))
        return server, trace

    def kept(stage):
        looks = [stage.get_attribute_config(name) for name in ("Position", "DialPosition")]
        return ([stage.read_attribute(name).value for name in ("Offset", "Sign", "Step_per_unit")],
                [(look.unit, look.format, look.label, look.min_value, look.max_value) for look in looks])

    chosen = ([5, -1, 2], [("mm", "%.2f", "Theta", "-100", "20"),
                           ("mm", "%.3f", "Theta dial", "Not specified", "Not specified")])
    name = f"tango://{database}/pelta/stage/1"
    server, trace = start(1)
    try:
        stage = tango.DeviceProxy(name)
        assert wait_until_reachable(lambda: stage.read_attribute("Position").value == 100), \
            (tmp_path / "server1.log").read_text()
        stage.write_attribute("Step_per_unit", 2.0)
        stage.write_attribute("Sign", -1)
        stage.write_attribute("Offset", 5.0)
        for attribute, (unit, shown, label, minimum, maximum) in zip(("Position", "DialPosition"), chosen[1]):
            config = stage.get_attribute_config(attribute)
            config.unit, config.format, config.label, config.min_value, config.max_value = (
                unit, shown, label, minimum, maximum)
            stage.set_attribute_config(config)
        assert kept(stage) == chosen
        stage.command_inout("Init")
        assert wait_until_reachable(lambda: kept(stage) == chosen)
        tango.DeviceProxy(f"tango://{database}/dserver/pelta-tango/pelta").command_inout("RestartServer")
        assert wait_until_reachable(lambda: kept(tango.DeviceProxy(name)) == chosen)
    finally:
        stop_server(server)
    assert server.returncode == 0
    memorized = tango.Database(*database.split(":")).get_device_attribute_property(
        "pelta/stage/1", ["Offset", "Sign", "Step_per_unit"])
    assert {attribute: list(values["__value"]) for attribute, values in memorized.items()} == {
        "Offset": ["5"], "Sign": ["-1"], "Step_per_unit": ["2"]}
    server, trace = start(2, "--limits", "1=-100:100")
    try:
        stage = tango.DeviceProxy(name)
        assert wait_until_reachable(lambda: stage.read_attribute("Position").quality == tango.AttrQuality.ATTR_VALID), \
            (tmp_path / "server2.log").read_text()
        # The database keeps the client's range, -100 to 20; what reads back
        # is the range in force: --limits, steps 100 and -100, are -45 and 55.
        position, dial = chosen[1]
        assert kept(stage) == (chosen[0], [position[:3] + ("-45", "20"), dial])
        read = stage.read_attribute("Position")
        assert (read.value, read.w_value) == (-45, -45)  # -(100 / 2) + 5, with no target pending
        with pytest.raises(tango.DevFailed, match=r"its maximum is 20 \(Position.s max_value\)"):
            stage.write_attribute("Position", 21.0)
        stage.write_attribute("Position", 0.0)  # step -(0 - 5) x 2
        assert wait_until_reachable(lambda: stage.read_attribute("Position").value == 0)
        config = stage.get_attribute_config("Position")
        config.max_value = "30"  # min_value goes back as read: -45, from --limits
        stage.set_attribute_config(config)
        assert kept(stage)[1][0][3:] == ("-45", "30")
    finally:
        stop_server(server)
    assert frames_sent(trace) == [frame(1, 60, 0), frame(1, 20, 10), frame(1, 60, 0)]
    stored = tango.Database(*database.split(":")).get_device_attribute_property("pelta/stage/1", ["Position"])
    assert (list(stored["Position"]["min_value"]), list(stored["Position"]["max_value"])) == (["-100"], ["30"])
    assert not os.path.exists(files / ".pelta-tango.settings")


# Tango's polling answers a client's read from its buffer (with a database,
# as a facility polls): each point of a scan reads as the stage stands once
# its move ended, never a value polled during the move.
def test_a_scan_reads_each_point_fresh_with_the_positions_polled(database, tmp_path, omni_folder):
    register(database, [("PeltaChain", "pelta/chain/1"), ("PeltaStage", "pelta/stage/1")], {})
    environment = dict(os.environ, TANGO_HOST=database, ORBunixTransportDirectory=omni_folder)
    server = pelta_vchain.start(
        [SERVER, "--stages", "1", "--files", tmp_path / "positions", "--listen", "127.0.0.1", "pelta"], "--stages", "1",
        trace=tmp_path / "trace.tsv", env=environment, cwd=tmp_path, stdout=subprocess.DEVNULL,
        stderr=open(tmp_path / "server.log", "w"))
    try:
        stage = tango.DeviceProxy(f"tango://{database}/pelta/stage/1")
        assert wait_until_reachable(lambda: stage.state() == tango.DevState.ON), (tmp_path / "server.log").read_text()
        for name in ("Position", "DialPosition", "Steps", "State"):
            stage.poll_attribute(name, 100)
        stage.write_attribute("Step_per_unit", 1000.0)
        stage.write_attribute("Sign", -1)
        package = os.pathsep.join(filter(None, [os.environ.get("PELTA_PACKAGE"), os.environ.get("PYTHONPATH")]))
        done = subprocess.run([sys.executable, SCAN, "pelta/chain/1", "10", "14", "5"], capture_output=True, text=True,
                              env=dict(environment, PYTHONPATH=package), timeout=60)
    finally:
        stop_server(server)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines()[2:] == [
        f"    {point}      {target:.4f}      {target:.4f}" for point, target in enumerate(range(10, 15), start=1)]
