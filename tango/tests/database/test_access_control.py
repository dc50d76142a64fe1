"""Tango's access control held by the server itself, on every device of its,
the admin device too: a database of our own with TangoAccessControl beside
it on loopback, a server registered in it, and clients on this host, one
that skips Tango's own client-side check (SUPER_TANGO=true) among them.
Every caller here is a local one: the server judges it by this host's own
addresses, as Tango's client library does."""

import json
import os
import subprocess
import sys
import threading

import pelta_test_database
import pelta_vchain
import pytest
import tango
from pelta_test_database import wait_until_reachable
from pelta_vchain import frame, stop_server

from conftest import SERVER, logged
from test_plain_audit import entries

pytestmark = pytest.mark.skipif(
    not (pelta_test_database.available() and os.access(pelta_test_database.ACCESS_SERVER, os.X_OK)),
    reason="needs tango-db, mariadb-server and tango-accesscontrol")

HERE = os.path.dirname(os.path.abspath(__file__))
ADMIN = "dserver/pelta-tango/pelta"
STARTED = [frame(1, 60, 0), frame(2, 60, 0)]  # the server's own questions at start


def interface_addresses():
    """This host's IPv4 addresses but loopback, as `ip` lists them."""
    listed = subprocess.run(["ip", "-4", "-o", "address", "show"], capture_output=True, text=True).stdout
    return [line.split()[3].split("/")[0] for line in listed.splitlines() if " lo " not in line]


@pytest.fixture(scope="module")
def controlled(tmp_path_factory, omni_folder_module):
    folder = str(tmp_path_factory.mktemp("access"))
    environment = dict(os.environ, ORBunixTransportDirectory=omni_folder_module)
    with pelta_test_database.own_database(folder, environment, access_control=True) as host:
        pelta_test_database.register(host, "pelta-tango/pelta", [
            ("PeltaChain", "pelta/chain/1"), ("PeltaStage", "pelta/stage/1"), ("PeltaStage", "pelta/stage/2")])
        yield host


@pytest.fixture(scope="module")
def omni_folder_module():
    import shutil
    import tempfile
    folder = tempfile.mkdtemp(prefix="omni-", dir="/tmp")
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def set_rules(host, addresses, read_only_devices=()):
    """The rules for every user ("*"): the addresses that may write, and the
    devices that even they may only read."""
    access = tango.DeviceProxy(f"tango://{host}/{pelta_test_database.ACCESS_DEVICE}")
    for address in access.command_inout("GetAddressByUser", "*") or []:
        access.command_inout("RemoveAddressForUser", ["*", address])
    for address in addresses:
        access.command_inout("AddAddressForUser", ["*", address])
    rules = list(access.command_inout("GetDeviceByUser", "*") or [])
    for device, right in zip(rules[0::2], rules[1::2]):
        if device != "*/*/*":
            access.command_inout("RemoveDeviceForUser", ["*", device, right])
    for device in read_only_devices:
        access.command_inout("AddDeviceForUser", ["*", device, "read"])


class Client:
    """A client process of its own (as_client.py)."""

    def __init__(self, host, **environment):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "as_client.py")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ, TANGO_HOST=host, **environment))
        self.pid = json.loads(self.process.stdout.readline())["pid"]

    def call(self, device, method, *args):
        self.process.stdin.write(json.dumps([device, method, list(args)]) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        assert line, "the client ended"
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


@pytest.fixture
def server(controlled, tmp_path, omni_folder_module):
    """serve(logged=(), audit_log=None, options=()): a server on a fresh
    chain, its devices in `logged` logging at INFO to files of their own, the
    chain's property AuditLog `audit_log`; gives (process, trace, logs)."""
    started = []

    def serve(logged=(), audit_log=None, options=()):
        database = tango.Database(*controlled.split(":"))
        if audit_log:
            database.put_device_property("pelta/chain/1", {"AuditLog": [audit_log]})
        else:
            database.delete_device_property("pelta/chain/1", ["AuditLog"])
        logs = {}
        for device in (ADMIN, "pelta/stage/1", "pelta/stage/2", "pelta/chain/1"):
            if device in logged:
                logs[device] = str(tmp_path / f"{device.replace('/', '-')}.log")
                database.put_device_property(device, {"logging_target": [f"file::{logs[device]}"],
                                                      "logging_level": ["INFO"]})
            else:
                database.delete_device_property(device, ["logging_target", "logging_level"])
        trace = tmp_path / f"trace{len(started)}.tsv"
        environment = dict(os.environ, TANGO_HOST=controlled, ORBunixTransportDirectory=omni_folder_module)
        process = pelta_vchain.start(
            [SERVER, "--stages", "2", "--files", tmp_path / "positions", "--listen", "127.0.0.1", *options, "pelta"],
            "--stages", "2", trace=trace, env=environment, cwd=tmp_path, stdout=subprocess.DEVNULL,
            stderr=open(tmp_path / f"server{len(started)}.log", "w"))
        started.append(process)
        stage = tango.DeviceProxy(f"tango://{controlled}/pelta/stage/2")
        assert wait_until_reachable(lambda: stage.read_attribute("Position").quality == tango.AttrQuality.ATTR_VALID)
        return process, trace, logs

    yield serve
    for process in started:
        if process.poll() is None:
            stop_server(process)


def sent(trace):
    return [piece.data for piece in pelta_vchain.sent_pieces(trace)]


def with_folder(argument, folder):
    """The argument with {folder} in its texts made the test's folder."""
    return json.loads(json.dumps(argument).replace("{folder}", folder))


def test_a_caller_on_this_host_is_judged_by_this_hosts_own_addresses(controlled, server):
    addresses = interface_addresses()
    if not addresses:
        pytest.skip("this host has no address but loopback")
    # Only this host's own address may write: not loopback, nor 0.0.0.0.
    set_rules(controlled, addresses[:1])
    process, trace, _ = server()
    client = Client(controlled)
    try:
        assert client.call("pelta/stage/1", "get_access_control") == {"result": "ACCESS_WRITE"}
        assert client.call("pelta/stage/1", "write_attribute", "Position", 5) == {"result": None}
        stage = tango.DeviceProxy(f"tango://{controlled}/pelta/stage/1")
        assert wait_until_reachable(lambda: stage.read_attribute("Position").value == 5)
    finally:
        client.close()
    assert sent(trace) == STARTED + [frame(1, 20, 5), frame(1, 60, 0)]


# The admin device's commands that act, each refused for a caller that may
# only read; Tango's own check would have let all of these through.
ACTING = [
    ("Kill",), ("RestartServer",), ("Init",), ("DevRestart", "pelta/stage/1"),
    ("AddLoggingTarget", ["pelta/stage/1", "file::{folder}/forged.log"]),
    ("RemoveLoggingTarget", ["pelta/stage/1", "file::{folder}/pelta-stage-1.log"]),
    ("SetLoggingLevel", [[0], ["pelta/stage/1"]]), ("SetLoggingLevel", [[0], ["*"]]),
    ("StopLogging",), ("StartLogging",),
    ("AddObjPolling", [[500], ["pelta/stage/1", "command", "Home"]]),
    ("AddObjPolling", [[500], ["pelta/stage/1", "attribute", "Position"]]),
    ("UpdObjPollingPeriod", [[100], ["pelta/stage/1", "attribute", "Steps"]]),
    ("RemObjPolling", ["pelta/stage/1", "attribute", "Steps"]),
    ("StopPolling",), ("StartPolling",),
    ("LockDevice", [[10], ["pelta/stage/1"]]), ("UnLockDevice", [[1], ["pelta/stage/1"]]),
    ("ReLockDevices", ["pelta/stage/1"]),
]
READING = [
    ("State",), ("Status",), ("QueryClass",), ("QueryDevice",), ("QuerySubDevice",), ("PolledDevice",),
    ("GetLoggingLevel", ["pelta/stage/1"]), ("GetLoggingTarget", "pelta/stage/1"),
    ("DevPollStatus", "pelta/stage/1"), ("DevLockStatus", "pelta/stage/1"),
    ("QueryWizardClassProperty", "PeltaStage"), ("QueryWizardDevProperty", "PeltaStage"),
    ("ZmqEventSubscriptionChange", ["info"]),
]


# The server itself must write to the database: here, where every caller is
# of this host, the devices are read-only by rules of their own.
def test_a_read_only_caller_may_read_and_subscribe_but_not_act_on_any_device(controlled, server, tmp_path):
    set_rules(controlled, ["*.*.*.*"], read_only_devices=[ADMIN, "pelta/stage/1"])
    process, trace, logs = server(logged=(ADMIN, "pelta/stage/1"))
    folder = str(tmp_path)
    client = Client(controlled, SUPER_TANGO="true")
    try:
        assert client.call("pelta/stage/1", "get_access_control") == {"result": "ACCESS_WRITE"}  # in the client's view
        refused = client.call("pelta/stage/1", "write_attribute", "Position", 7)
        assert refused["failed"] == "PELTA_ReadOnly"
        assert refused["desc"] == "this host has read access only to pelta/stage/1 (Tango's access control, " \
                                  "held by the server too)"
        for command, *argument in ACTING:
            answer = client.call(ADMIN, "command_inout", command, *with_folder(argument, folder))
            assert answer.get("failed") == "PELTA_ReadOnly", (command, answer)
        for command, *argument in READING:
            answer = client.call(ADMIN, "command_inout", command, *argument)
            assert answer.get("failed") != "PELTA_ReadOnly", (command, answer)
    finally:
        client.close()
    # Subscribing takes the admin device's subscription commands: open to all.
    stage = tango.DeviceProxy(f"tango://{controlled}/pelta/stage/1")
    seen, got = [], threading.Event()
    identifier = stage.subscribe_event("State", tango.EventType.CHANGE_EVENT,
                                       lambda event: (seen.append(event.attr_value), got.set()))
    assert got.wait(10) and seen[0] is not None
    stage.unsubscribe_event(identifier)
    assert process.poll() is None, "the server ended"
    assert not os.path.exists(os.path.join(folder, "forged.log"))
    assert sent(trace) == STARTED
    admin_log = logged(logs[ADMIN])
    assert ("WARN", ADMIN, f"Kill from this host (pid {client.pid}): refused, this host has read access only to "
                           f"{ADMIN}") in admin_log
    assert ("WARN", ADMIN, f"AddObjPolling [[500], ['pelta/stage/1', 'command', 'Home']] from this host "
                           f"(pid {client.pid}): refused, this host has read access only to {ADMIN} and "
                           "pelta/stage/1") in admin_log
    assert [level for level, _, _ in admin_log].count("WARN") == len(ACTING)
    assert ("WARN", "pelta/stage/1", f"Position write 7 from this host (pid {client.pid}): refused, this host has "
                                     "read access only to pelta/stage/1") in logged(logs["pelta/stage/1"])


# The property AuditLog names the plain log (relative: in the server's
# working directory); the command line's --audit wins over it.
@pytest.mark.parametrize("options, kept", [((), "property.log"), (("--audit", "option.log"), "option.log")])
def test_the_plain_log_tells_a_read_only_callers_refusal(controlled, server, tmp_path, options, kept):
    set_rules(controlled, ["*.*.*.*"], read_only_devices=["pelta/stage/2"])
    process, trace, _ = server(audit_log="property.log", options=options)
    client = Client(controlled, SUPER_TANGO="true")
    try:
        assert client.call("pelta/stage/2", "write_attribute", "Position", 22)["failed"] == "PELTA_ReadOnly"
    finally:
        client.close()
    audit = str(tmp_path / kept)
    pid = pelta_vchain.child_of(process)
    expected = [("pelta/stage/2", f"Position write 22 from this host (pid {client.pid}): refused, this host has "
                                  "read access only to pelta/stage/2")]
    assert wait_until_reachable(lambda: entries(audit, pid) == expected)
    assert [name for name in os.listdir(tmp_path) if name.endswith(".log") and name != "server0.log"] == [kept]
    assert sent(trace) == STARTED


def test_each_devices_answer_is_its_own_from_the_first_call(controlled, server):
    set_rules(controlled, ["*.*.*.*"], read_only_devices=["pelta/stage/2"])
    process, trace, _ = server()
    client = Client(controlled, SUPER_TANGO="true")
    try:
        assert client.call("pelta/stage/1", "write_attribute", "Position", 11) == {"result": None}
        refused = client.call("pelta/stage/2", "write_attribute", "Position", 22)
        assert refused == {"failed": "PELTA_ReadOnly", "desc": "this host has read access only to pelta/stage/2 "
                                                               "(Tango's access control, held by the server too)"}
        stage = tango.DeviceProxy(f"tango://{controlled}/pelta/stage/1")
        assert wait_until_reachable(lambda: stage.read_attribute("Position").value == 11)
    finally:
        client.close()
    assert sent(trace) == STARTED + [frame(1, 20, 11), frame(1, 60, 0)]


def test_a_polled_command_runs_as_the_client_that_set_it_up(controlled, server):
    set_rules(controlled, ["*.*.*.*"])
    process, trace, logs = server(logged=("pelta/stage/1",))
    client = Client(controlled)
    try:
        assert client.call(ADMIN, "command_inout", "AddObjPolling",
                           [[300], ["pelta/stage/1", "command", "Refresh"]]) == {"result": None}
        assert wait_until_reachable(lambda: sent(trace).count(frame(1, 60, 0)) >= 3)
        assert client.call(ADMIN, "command_inout", "RemObjPolling",
                           ["pelta/stage/1", "command", "Refresh"]) == {"result": None}
    finally:
        client.close()
    polled = f"Refresh from this host (pid {client.pid}) through Tango's polling: accepted"
    assert wait_until_reachable(lambda: polled in [message for _, _, message in logged(logs["pelta/stage/1"])])
    assert "this host:" not in " ".join(message for _, _, message in logged(logs["pelta/stage/1"]))
