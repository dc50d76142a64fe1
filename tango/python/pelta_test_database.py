"""A Tango database of our own, on loopback: MariaDB in a scratch folder on a
free port, the tables of Debian's tango-db, and DataBaseds on another free
port. Used by the server's database tests and by tools/control-room, which
find it on PYTHONPATH (tango/python). It is the server's, not the virtual
chain's: it needs what pelta_vchain does not (PyTango, MariaDB, tango-db), and
is not installed with it."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import time

DATABASE_SERVER = "/usr/lib/tango/DataBaseds"
TABLES = "/usr/share/dbconfig-common/data/tango-db/install/mysql"
MARIADB = "/usr/sbin/mariadbd"


def available():
    return os.access(DATABASE_SERVER, os.X_OK) and os.path.exists(TABLES) and os.access(MARIADB, os.X_OK)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until_reachable(condition, seconds=30):
    """Until the condition holds; a process still starting may refuse to answer."""
    import tango  # only once a database is wanted
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if condition():
                return True
        except (OSError, tango.DevFailed):
            pass
        time.sleep(0.1)
    return False


def stop(process):
    """Ends a process we started, by its PID: SIGTERM, then SIGKILL after 10 s."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def install_tables(data):
    """MariaDB's own tables in a new data folder; a bootstrap that fails (as
    one did under a loaded machine) is tried once more, afresh."""
    for attempt in (1, 2):
        installed = subprocess.run(["mariadb-install-db", "--no-defaults", f"--datadir={data}", "--user=root",
                                    "--auth-root-authentication-method=normal", "--skip-test-db"],
                                   capture_output=True, text=True)
        if installed.returncode == 0:
            return
        shutil.rmtree(data, ignore_errors=True)
    raise RuntimeError("mariadb-install-db failed: " + installed.stdout[-2000:] + installed.stderr[-2000:])


ACCESS_SERVER = "/usr/lib/tango/TangoAccessControl"
ACCESS_DEVICE = "sys/access_control/1"


@contextlib.contextmanager
def own_database(folder, environment=None, access_control=False, start=subprocess.Popen):
    """Starts the database in `folder`; yields its TANGO_HOST, and stops it
    again. `start` starts each of its processes, as subprocess.Popen does:
    a caller that ends them itself on a signal records them there.

    With access_control, Tango's access control runs beside it on loopback
    (TangoAccessControl, as Debian's tango-accesscontrol registers it,
    sys/access_control/1), registered as the control system's AccessControl
    service, with the tables' own rules: every user may write from anywhere."""
    import tango
    data, sock = os.path.join(folder, "mariadb"), os.path.join(folder, "mariadb.sock")
    install_tables(data)
    # DataBaseds reaches MariaDB over TCP (MYSQL_HOST takes host:port, not a
    # socket): loopback only, on a port of its own.
    mariadb_port = free_port()
    # The access tables' first TIMESTAMP column has no default: MariaDB 10.10
    # on gives it none, and TangoAccessControl's inserts fail without this.
    mariadb = start([MARIADB, "--no-defaults", f"--datadir={data}", f"--socket={sock}",
                     "--bind-address=127.0.0.1", f"--port={mariadb_port}", "--user=root",
                     "--explicit-defaults-for-timestamp=OFF",
                     f"--pid-file={folder}/mariadb.pid", f"--log-error={folder}/mariadb.log"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    processes = [mariadb]
    try:
        client = ["mariadb", "--no-defaults", f"--socket={sock}", "--user=root"]
        if not wait_until_reachable(lambda: subprocess.run(client + ["-e", "SELECT 1"],
                                                           capture_output=True).returncode == 0):
            raise RuntimeError("MariaDB did not start: see " + os.path.join(folder, "mariadb.log"))
        subprocess.run(client + ["-e", "CREATE DATABASE tango"], check=True)
        with open(TABLES, "rb") as tables:
            subprocess.run(client + ["tango"], stdin=tables, check=True, capture_output=True)
        port = free_port()
        mysql = dict(environment or os.environ, MYSQL_USER="root", MYSQL_PASSWORD="",
                     MYSQL_HOST=f"127.0.0.1:{mariadb_port}", MYSQL_DATABASE="tango")
        databaseds = start(
            [DATABASE_SERVER, "2", "-ORBendPoint", f"giop:tcp:127.0.0.1:{port}"], env=mysql,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(databaseds)
        if not wait_until_reachable(lambda: tango.Database("127.0.0.1", port).get_info() is not None):
            raise RuntimeError("DataBaseds did not start")
        host = f"127.0.0.1:{port}"
        if access_control:
            processes.append(start(
                [ACCESS_SERVER, "1", "-ORBendPoint", "giop:tcp:127.0.0.1:"], env=dict(mysql, TANGO_HOST=host),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            access = tango.DeviceProxy(f"tango://{host}/{ACCESS_DEVICE}")
            if not wait_until_reachable(lambda: access.state() == tango.DevState.ON):
                raise RuntimeError("TangoAccessControl did not start")
            access.command_inout("RegisterService")
        yield host
    finally:
        for process in reversed(processes):
            stop(process)


def register(host, server, devices, properties=None, attribute_properties=None):
    """Registers `server` (as pelta-tango/INSTANCE) with its (class, name) devices."""
    import tango
    database = tango.Database(*host.split(":"))
    for klass, name in devices:
        info = tango.DbDevInfo()
        info.name, info._class, info.server = name, klass, server
        database.add_device(info)
    for name, values in (properties or {}).items():
        database.put_device_property(name, values)
    for name, values in (attribute_properties or {}).items():
        database.put_device_attribute_property(name, values)
