"""A beamline network of the test's own: one network namespace per host, on a
bridge that lives in a namespace of its own, one private subnet between them
and no route beyond it.

Each host is a holder process made by unshare(1) with its own network, UTS
and mount namespaces: its host name is its own, and the network's hosts file
is bound over /etc/hosts inside its mount namespace only. Every command of the
host enters those namespaces (nsenter(1) on the holder). The host's own
network namespace, its /etc/hosts and /etc/netns are never touched: nothing
is made with `ip netns`, and every link, address, route and nftables table
lives inside a namespace that goes away with its last process.

Closing the network ends, by PID, every process that lives in its
namespaces (only this harness starts any there), then the holders; the
kernel then takes the namespaces, their links and their tables away.
"""

import contextlib
import os
import signal
import subprocess
import tempfile
import time

# The benchmarking range (RFC 2544): reserved for tests, routed nowhere.
SUBNET = "198.18.23"
PREFIX = 24
UNSHARE, NSENTER, IP, NFT = "/usr/bin/unshare", "/usr/bin/nsenter", "/usr/sbin/ip", "/usr/sbin/nft"


class Refused(Exception):
    """This machine's kernel or sandbox refuses what the network needs."""


def _ask(argv, what):
    done = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=30)
    if done.returncode != 0:
        raise Refused(f"{what}: {' '.join(argv)}: exit {done.returncode}: {(done.stderr or done.stdout).strip()}")
    return done.stdout


# A holder, once its standard input closes, ends whatever still runs in its
# network namespace (by PID): after the harness itself was killed, nothing of
# the test network is left behind.
_SWEEP = """
read _ || true
mine=$(readlink /proc/$$/ns/net)
for process in /proc/[0-9]*; do
  pid=${process#/proc/}
  [ "$pid" != $$ ] && [ "$(readlink "$process/ns/net" 2>/dev/null)" = "$mine" ] && kill -KILL "$pid" 2>/dev/null
done
"""


class _Holder:
    """A process that holds namespaces open while its standard input is open:
    when the harness ends, by any path, the pipe closes and it ends too."""

    def __init__(self, unshare_options, script, arguments, what, last=""):
        self.what = what
        self.process = subprocess.Popen(
            [UNSHARE, *unshare_options, "--", "/bin/sh", "-c",
             f"{script} || exit 1\necho ready\n{_SWEEP}\n{last}\nexit 0", "holder", *arguments],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if line.strip() != "ready":
            self.process.wait(timeout=10)
            raise Refused(f"{what}: {' '.join(unshare_options)}: {self.process.stderr.read().strip()}")
        self.pid = self.process.pid
        self.net = os.stat(f"/proc/{self.pid}/ns/net").st_ino

    def close(self):
        end_by_stdin(self.process)


def end_by_stdin(process):
    """Ends a helper process that ends when its standard input closes; kills
    it if it does not within 10 s."""
    if process.poll() is None:
        process.stdin.close()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Host:
    """One machine of the network: its name, its address, and a way to run
    commands on it."""

    def __init__(self, network, name, address, holder):
        self.network, self.name, self.address, self._holder = network, name, address, holder
        self.local = network.local  # a folder of this host's own (see Network)

    def command(self, argv):
        """argv as run on this host: in its network, UTS and mount namespaces."""
        return [NSENTER, f"--target={self._holder.pid}", "--net", "--uts", "--mount", "--", *argv]

    def start(self, argv, **options):
        """Starts a process on this host (subprocess.Popen's options)."""
        options.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.Popen(self.command(argv), **options)

    def run(self, argv, check=True, timeout=30):
        done = subprocess.run(self.command(argv), capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=timeout)
        if check and done.returncode != 0:
            raise RuntimeError(f"on {self.name}: {' '.join(argv)}: {done.stderr.strip()}")
        return done.stdout

    def processes(self):
        """The PIDs of the processes on this host (in its network namespace)."""
        return self.network._processes_in({self._holder.net}, exclude={self._holder.pid})

    def end_processes(self):
        """Ends every process on this host (see Network.close)."""
        self.network._end({self._holder.net})

    def listening(self):
        """The TCP endpoints that processes of this host listen on, as
        (address, port, pid)."""
        lines = self.run(["ss", "-Hltnp"]).splitlines()
        endpoints = []
        for line in lines:
            fields = line.split()
            address, _, port = fields[3].rpartition(":")
            pids = [int(piece.split("=")[1]) for piece in line.split(",") if piece.startswith("pid=")]
            endpoints.extend((address.strip("[]"), int(port), pid) for pid in pids)
        return endpoints

    def connections(self):
        """The established TCP connections of this host, as (local, peer) 'address:port' pairs."""
        lines = self.run(["ss", "-Htn", "state", "established"]).splitlines()
        return [tuple(line.split()[2:4]) for line in lines]

    def routes(self):
        return self.run([IP, "-4", "route", "show", "table", "all"]).splitlines()

    @contextlib.contextmanager
    def cut_off_from(self, other):
        """A partition between this host and another: an nftables table of
        this host drops every packet to and from it, until the block ends."""
        table = "pelta_partition"
        rules = (f"table inet {table} {{\n"
                 f"  chain in {{ type filter hook input priority 0; policy accept; ip saddr {other.address} drop; }}\n"
                 f"  chain out {{ type filter hook output priority 0; policy accept; ip daddr {other.address} drop; }}\n"
                 f"}}\n")
        done = subprocess.run(self.command([NFT, "-f", "-"]), input=rules, capture_output=True, text=True,
                              timeout=30)
        if done.returncode != 0:
            raise Refused(f"nftables on {self.name}: {done.stderr.strip()}")
        try:
            yield
        finally:
            self.run([NFT, "delete", "table", "inet", table], check=False)


class Network:
    """Hosts on one bridge: Network(folder, {"db": 10, "beamline": 20}).

    Every host has a folder of its own at one path, `local` (a tmpfs in its
    mount namespace, as a machine has its own /tmp): for local sockets, such
    as omniORB's, which no other host can reach through the file system.
    Its path is short, since a server keeps a local caller's socket path in
    a small buffer.

    Use as a context manager; leaving it, by any path, removes everything."""

    def __init__(self, folder, hosts):
        self.folder = folder
        self.hosts = {}
        self.local = None
        self._switch = None
        self._holders = []
        self._wanted = hosts

    def __enter__(self):
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *failure):
        self.close()

    def __getitem__(self, name):
        return self.hosts[name]

    def _build(self):
        hosts_file = os.path.join(self.folder, "hosts")
        with open(hosts_file, "w") as listing:
            # No name of a machine resolves to loopback: a server publishes
            # the address its name has.
            listing.write("127.0.0.1\tlocalhost\n")
            for name, number in self._wanted.items():
                listing.write(f"{SUBNET}.{number}\t{name}\n")
        self.local = tempfile.mkdtemp(prefix="pn-", dir="/tmp")
        # The bridge's holder shares this machine's mount namespace: it takes
        # the local folder's mount point away at the end, whatever ended it.
        self._switch = _Holder(["--net"], f"{IP} link add br0 type bridge && {IP} link set br0 up", [self.local],
                               "a network namespace with a bridge", last='rmdir "$1"')
        self._holders.append(self._switch)
        for name, number in self._wanted.items():
            holder = _Holder(["--net", "--uts", "--mount", "--propagation", "private"],
                             'hostname "$1" && mount --bind "$2" /etc/hosts && mount -t tmpfs -o size=16m,mode=0700 '
                             'tmpfs "$3" && ip link set lo up',
                             [name, hosts_file, self.local], f"host {name}'s namespaces (network, UTS, mount)")
            self._holders.append(holder)
            address = f"{SUBNET}.{number}"
            in_switch = [NSENTER, f"--target={self._switch.pid}", "--net", "--"]
            port = f"v-{name}"[:15]  # the link's end on the bridge
            _ask(in_switch + [IP, "link", "add", "name", port, "type", "veth", "peer", "name", "eth0",
                              "netns", str(holder.pid)], f"a link for {name}")
            _ask(in_switch + [IP, "link", "set", "dev", port, "master", "br0", "up"], f"{name}'s port on the bridge")
            host = Host(self, name, address, holder)
            _ask(host.command([IP, "address", "add", f"{address}/{PREFIX}", "dev", "eth0"]), f"{name}'s address")
            _ask(host.command([IP, "link", "set", "eth0", "up"]), f"{name}'s link")
            self.hosts[name] = host
        # Each host's firewall is nftables (a partition): refused here, the
        # network is refused as a whole.
        first = next(iter(self.hosts.values()))
        _ask(first.command([NFT, "add", "table", "inet", "pelta_probe"]), "nftables in a host's namespace")
        _ask(first.command([NFT, "delete", "table", "inet", "pelta_probe"]), "nftables in a host's namespace")
        # The links come up in the background: wait until each is up at
        # both ends and its bridge port forwards.
        deadline = time.monotonic() + 10
        while not self._links_up():
            if time.monotonic() > deadline:
                raise Refused("the links did not come up: " + _ask(
                    [NSENTER, f"--target={self._switch.pid}", "--net", "--", "bridge", "link"], "the bridge"))
            time.sleep(0.02)

    def _links_up(self):
        ports = _ask([NSENTER, f"--target={self._switch.pid}", "--net", "--", "bridge", "link"], "the bridge")
        forwarding = {line.split(":")[1].strip().split("@")[0] for line in ports.splitlines()
                      if "state forwarding" in line}
        return forwarding == {f"v-{name}"[:15] for name in self.hosts} and all(
            "state UP" in _ask(host.command([IP, "-o", "link", "show", "eth0"]), f"{host.name}'s link")
            for host in self.hosts.values())

    def _processes_in(self, namespaces, exclude=()):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in exclude:
                continue
            try:
                if os.stat(f"/proc/{entry}/ns/net").st_ino in namespaces:
                    found.append(int(entry))
            except OSError:
                pass  # gone meanwhile
        return found

    def _namespaces(self):
        return {holder.net for holder in self._holders}

    def _end(self, namespaces):
        """Ends every process in these namespaces but the holders, by PID:
        SIGTERM, then SIGKILL to what is left after 10 s."""
        holders = {holder.pid for holder in self._holders}
        for how, grace in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
            remaining = self._processes_in(namespaces, exclude=holders)
            for pid in remaining:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, how)
            deadline = time.monotonic() + grace
            while remaining and time.monotonic() < deadline:
                time.sleep(0.05)
                remaining = self._processes_in(namespaces, exclude=holders)
            if not remaining:
                return

    def close(self):
        """Ends every process in the network's namespaces, then the holders;
        the namespaces, their links and tables go with them."""
        namespaces = self._namespaces()
        self._end(namespaces)
        for holder in reversed(self._holders):
            holder.close()
        if self.local and os.path.isdir(self.local):
            os.rmdir(self.local)  # the bridge's holder did, unless it never started
        self._holders, self.hosts = [], {}
        left = self._processes_in(namespaces)
        if left:
            raise AssertionError(f"processes left in the test network's namespaces: {left}")

