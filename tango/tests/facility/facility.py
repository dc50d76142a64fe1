"""A facility on the beamline network, as a site runs Tango:

    db        MariaDB (on db's own loopback), DataBaseds on db:10000 and
              TangoAccessControl (sys/access_control/1), registered as the
              control system's AccessControl service
    beamline  Starter (tango/admin/beamline), which runs pelta-tango/pelta
              on a virtual chain (on_chain.py, found in its StartDsPath)
    console   clients that may move (agent.py)
    office    clients that may only look

Every process of it runs inside the network's namespaces, and goes when the
network goes (network.py).
"""

import contextlib
import json
import os
import select
import signal
import subprocess
import time

import pelta_test_database as tango_database  # MariaDB's tables, shared with the database tests
from pelta_vchain.trace import read_trace

import network

HERE = os.path.dirname(os.path.abspath(__file__))

PYTHON = "/usr/bin/python3"
DATABASE_PORT = 10000
MARIADB_PORT = 3306
ACCESS_DEVICE = "sys/access_control/1"
STARTER = "/usr/lib/tango/Starter"
ACCESS_SERVER = "/usr/lib/tango/TangoAccessControl"
STARTER_DEVICE = "tango/admin/beamline"
HOSTS = {"db": 10, "beamline": 20, "console": 30, "office": 40}


def available():
    """What is missing for a facility on this machine, or None."""
    for path in (STARTER, ACCESS_SERVER, network.NFT, network.IP, network.UNSHARE, network.NSENTER, "/usr/bin/ss"):
        if not os.access(path, os.X_OK):
            return f"needs {path} (tools/deps installs it)"
    return None if tango_database.available() else "needs tango-db and mariadb-server"


class Failed(Exception):
    """A DevFailed, as a client on its host got it."""

    def __init__(self, reason, desc, origin="", reasons=()):
        super().__init__(f"{reason}: {desc}")
        self.reason, self.desc, self.origin, self.reasons = reason, desc, origin, list(reasons)


def wait_until(condition, seconds=30, step=0.05, what="the condition"):
    """Until condition() holds; a Failed counts as not yet."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            if condition():
                return
        except Failed:
            pass
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not hold within {seconds} s")
        time.sleep(step)


class Client:
    """A PyTango client process on one host (agent.py), and its calls."""

    def __init__(self, host, environment, folder, name):
        self.host, self.name = host, name
        self.log = os.path.join(folder, f"{name}.log")
        self.process = host.start([PYTHON, os.path.join(HERE, "agent.py")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=open(self.log, "w"), text=True,
                                  env=environment, cwd=folder)
        self.receive(60)

    def send(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()

    def receive(self, seconds=120):
        ready, _, _ = select.select([self.process.stdout], [], [], seconds)
        line = self.process.stdout.readline() if ready else ""
        if not line:
            with open(self.log) as log:
                raise AssertionError(f"the client {self.name} on {self.host.name} gave no answer within "
                                     f"{seconds} s: {log.read()[-3000:]}")
        reply = json.loads(line)
        if "failed" in reply:
            raise Failed(**reply["failed"])
        return reply.get("result")

    def ask(self, request, seconds=120):
        self.send(request)
        return self.receive(seconds)

    def device(self, name):
        return RemoteDevice(self, name)

    def database(self, method, *args):
        return self.ask({"database": method, "args": list(args)})

    def subscribe(self, device, attribute, kind="change"):
        return Subscription(self, self.ask({"subscribe": device, "attribute": attribute, "kind": kind}))

    def close(self):
        network.end_by_stdin(self.process)


class RemoteDevice:
    """device.call(args...) as on PyTango's DeviceProxy, made by the client on its host."""

    def __init__(self, client, name):
        self.client, self.name = client, name

    def __getattr__(self, call):
        return lambda *args: self.client.ask({"device": self.name, "call": call, "args": list(args)})

    def position(self):
        """The stage's own register, in steps, as the frames carry it (Position is in user units)."""
        return self.read_attribute("Steps")["value"]


class Subscription:
    def __init__(self, client, number):
        self.client, self.number = client, number

    def seen(self):
        """What the client's callback got: {"at", "value", "quality"} or {"at", "error"}."""
        return self.client.ask({"events": self.number})

    def values(self, since=0.0):
        """The values received from `since` on, each change once (a client may be
        handed one twice, and a change of quality alone repeats the value)."""
        values = []
        for event in self.seen():
            if event["at"] >= since and "value" in event and (not values or values[-1] != event["value"]):
                values.append(event["value"])
        return values


def published_address(ior):
    """The host and port of an IOR's IIOP profile (CORBA's CDR encoding)."""
    data = bytes.fromhex(ior[4:])

    class Reader:
        def __init__(self, data):
            self.data, self.at = data, 1
            self.order = "little" if data[0] else "big"

        def align(self, size):
            self.at += -self.at % size

        def ulong(self):
            self.align(4)
            value = int.from_bytes(self.data[self.at:self.at + 4], self.order)
            self.at += 4
            return value

        def ushort(self):
            self.align(2)
            value = int.from_bytes(self.data[self.at:self.at + 2], self.order)
            self.at += 2
            return value

        def octets(self):
            length = self.ulong()
            value = self.data[self.at:self.at + length]
            self.at += length
            return value

    outer = Reader(data)
    outer.octets()  # the type id
    for _ in range(outer.ulong()):
        tag, profile = outer.ulong(), outer.octets()
        if tag == 0:  # TAG_INTERNET_IOP
            inner = Reader(profile)
            inner.at += 2  # the IIOP version
            return inner.octets().rstrip(b"\0").decode(), inner.ushort()
    raise ValueError("the IOR has no IIOP profile")


class Facility:
    """The whole facility in a scratch folder; a context manager that
    removes everything it made, by any path."""

    def __init__(self, folder, vchain, server, stages=3):
        self.folder, self.vchain, self.server, self.stages = folder, vchain, server, stages
        # Starter knows its servers by their command lines, machine-wide: an
        # instance name of this run's own keeps another run's Starter away.
        self.server_name = f"pelta-tango/beamline{os.getpid()}"
        self.runs = os.path.join(folder, "runs")
        self.clients = []
        self.db_processes = []
        self.starter = None
        self._stack = contextlib.ExitStack()

    def __enter__(self):
        try:
            self._build()
        except BaseException:
            self._stack.close()
            raise
        return self

    def __exit__(self, *failure):
        self._stack.close()

    # -- the pieces ---------------------------------------------------------

    def _build(self):
        self.network = self._stack.enter_context(network.Network(self.folder, HOSTS))
        self._stack.callback(self._close_clients)
        # Before the network goes: the beamline's processes, then the
        # database's, so that each server still finds the database to leave.
        self._stack.callback(self._end_hosts)
        self._start_database()
        self.admin = self.client("console", "admin")
        wait_until(lambda: self.admin.database("get_info"), what="the database answering")
        self._start_access_control()
        self._register()
        self._start_starter()

    def environment(self, host, **extra):
        """What a process of a host has: the database by name, and omniORB's
        local sockets in the host's own folder. Its path is short: a server
        keeps a local caller's address ("giop:unix:" and the socket's path)
        in 80 bytes, and libtango 9.3.4 aborts the server ("buffer overflow
        detected") on a longer one."""
        return dict(os.environ, TANGO_HOST=f"db:{DATABASE_PORT}",
                    ORBunixTransportDirectory=self.network[host].local, **extra)

    def client(self, host, name, **environment):
        client = Client(self.network[host], self.environment(host, **environment), self.folder, name)
        self.clients.append(client)
        return client

    def _start_database(self):
        db = self.network["db"]
        data, sock = os.path.join(self.folder, "mariadb"), os.path.join(self.folder, "mariadb.sock")
        tango_database.install_tables(data)
        self.db_processes.append(db.start(
            [tango_database.MARIADB, "--no-defaults", f"--datadir={data}", f"--socket={sock}",
             "--bind-address=127.0.0.1", f"--port={MARIADB_PORT}", "--user=root",
             # The access tables' first TIMESTAMP column has no default:
             # MariaDB 10.10 on gives it none, and TangoAccessControl's
             # inserts fail ("Field 'updated' doesn't have a default value").
             "--explicit-defaults-for-timestamp=OFF",
             f"--pid-file={self.folder}/mariadb.pid", f"--log-error={self.folder}/mariadb.log"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        mariadb = ["mariadb", "--no-defaults", f"--socket={sock}", "--user=root"]
        deadline = time.monotonic() + 60
        while subprocess.run(db.command(mariadb + ["-e", "SELECT 1"]), capture_output=True).returncode != 0:
            if time.monotonic() > deadline or self.db_processes[0].poll() is not None:
                raise AssertionError(f"MariaDB did not start: see {self.folder}/mariadb.log")
            time.sleep(0.1)
        db.run(mariadb + ["-e", "CREATE DATABASE tango"])
        with open(tango_database.TABLES, "rb") as tables:
            subprocess.run(db.command(mariadb + ["tango"]), stdin=tables, check=True, capture_output=True)
        self.mysql = dict(MYSQL_USER="root", MYSQL_PASSWORD="", MYSQL_HOST=f"127.0.0.1:{MARIADB_PORT}",
                          MYSQL_DATABASE="tango")
        self.db_processes.append(db.start(
            [tango_database.DATABASE_SERVER, "2", "-ORBendPoint", f"giop:tcp:{db.address}:{DATABASE_PORT}"],
            env=self.environment("db", **self.mysql), stdout=self._log("databaseds"), stderr=subprocess.STDOUT))

    def _start_access_control(self):
        """TangoAccessControl, registered as the AccessControl service, with
        the site's rules: every user may write from console, beamline and db;
        from anywhere else (office) only read."""
        self.db_processes.append(self.network["db"].start(
            [ACCESS_SERVER, "1"], env=self.environment("db", **self.mysql), stdout=self._log("accesscontrol"),
            stderr=subprocess.STDOUT))
        access = self.admin.device(ACCESS_DEVICE)
        wait_until(lambda: access.state() == "ON", what="TangoAccessControl")
        access.command_inout("RegisterService")  # CtrlSystem's Services: AccessControl/tango:sys/access_control/1
        access.command_inout("RemoveAddressForUser", ["*", "*.*.*.*"])
        for host in ("console", "beamline", "db"):
            access.command_inout("AddAddressForUser", ["*", self.network[host].address])

    def _register(self):
        devices = [["PeltaChain", "pelta/chain/1"]] + [["PeltaStage", f"pelta/stage/{n}"]
                                                       for n in range(1, self.stages + 1)]
        self.admin.database("add_server", self.server_name, devices)
        self.admin.database("put_device_property", "pelta/chain/1",
                            {"Stages": [str(self.stages)], "Files": [os.path.join(self.folder, "positions")]})
        # Started by Starter on beamline: controlled, startup level 1.
        self.admin.database("put_server_info", {"name": self.server_name, "host": "beamline", "mode": 1, "level": 1})

    def _start_starter(self):
        programs = os.path.join(self.folder, "bin")
        logs = os.path.join(self.folder, "logs")  # Starter writes ds.log/ beneath; it must exist
        for folder in (programs, logs, self.runs):
            os.makedirs(folder)
        with open(os.path.join(programs, "pelta-tango"), "w") as script:
            script.write(f'#!/bin/sh\nexec {PYTHON} {os.path.join(HERE, "on_chain.py")} "$@"\n')
        os.chmod(os.path.join(programs, "pelta-tango"), 0o755)
        self.admin.database("add_server", "Starter/beamline", [["Starter", STARTER_DEVICE]])
        self.admin.database("put_device_property", STARTER_DEVICE,
                            {"StartDsPath": [programs], "LogFileHome": [logs], "StartServersAtStartup": ["false"]})
        environment = self.environment("beamline", PELTA_VCHAIN=self.vchain, PELTA_TANGO=self.server,
                                       PELTA_RUNS=self.runs, PELTA_STAGES=str(self.stages))
        self.starter = self.network["beamline"].start([STARTER, "beamline"], env=environment, cwd=self.folder,
                                                      stdout=self._log("starter"), stderr=subprocess.STDOUT)
        starter = self.admin.device(STARTER_DEVICE)
        wait_until(lambda: starter.state() == "ON", seconds=60, what="Starter")

    def _log(self, name):
        return open(os.path.join(self.folder, f"{name}.log"), "w")

    def _close_clients(self):
        for client in self.clients:
            client.close()

    def _end_hosts(self):
        for host in ("beamline", "console", "office", "db"):
            self.network[host].end_processes()

    # -- what the tests use -------------------------------------------------

    def server_state(self, starter=None):
        """The server's state as Starter sees it: ON, MOVING (not answering yet), FAULT (not running)."""
        for line in (starter or self.admin.device(STARTER_DEVICE)).read_attribute("Servers")["value"] or []:
            name, state = line.split("\t")[:2]
            if name == self.server_name:
                return state
        return None

    def traces(self):
        """Every run's trace, in order: [(run, seconds, arrow, bytes)]."""
        runs = sorted((name for name in os.listdir(self.runs) if name.startswith("run-")),
                      key=lambda name: int(name[4:-4]))
        return [(int(run[4:-4]), piece) for run in runs for piece in read_trace(os.path.join(self.runs, run))]

    def sent(self):
        """Every frame that reached the chain, in order, over every run."""
        return [piece.data for _, piece in self.traces() if piece.to_chain]

    def database_processes(self):
        return list(self.db_processes)

    def logs(self):
        """The end of every log of the facility's servers, for a failure's message."""
        found = []
        for folder in (self.folder, os.path.join(self.folder, "logs", "ds.log")):
            for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
                path = os.path.join(folder, name)
                if name.endswith(".log") and os.path.isfile(path):
                    with open(path, errors="replace") as log:
                        found.append(f"--- {name}\n{log.read()[-1500:]}")
        return "\n".join(found)


def stop_processes(processes, how):
    for process in processes:
        os.kill(process.pid, how)


@contextlib.contextmanager
def stopped(processes):
    """The processes stopped (SIGSTOP) while the block runs, as a machine that
    hangs: connections to it stay open, and nothing answers."""
    stop_processes(processes, signal.SIGSTOP)
    try:
        yield
    finally:
        stop_processes(processes, signal.SIGCONT)
