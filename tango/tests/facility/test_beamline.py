"""pelta-tango at a facility: a beamline network of the test's own, with the
Tango database and its access control on `db`, Starter running the server
on `beamline`, and clients on `console` (may move) and `office` (may only
look), each on a host of its own (facility.py, network.py).

The tests run in order on one facility; the frames that reached the
virtual chain, over every run of the server, are the truth: every move the
server accepted reached the chain exactly once, and nothing else moved.
"""

import collections
import os
import subprocess
import time

import pytest

import facility
import network
from facility import Failed, wait_until
from pelta_vchain import frame

VCHAIN = os.environ.get("PELTA_VCHAIN", "")
SERVER = os.environ.get("PELTA_TANGO", "")
MOVE_ABSOLUTE, MOVE_RELATIVE, RETURN_POSITION = 0x14, 0x15, 0x3C
STAGES = (1, 2, 3)

pytestmark = pytest.mark.skipif(facility.available() is not None, reason=str(facility.available()))


def host_network_now():
    """What this machine's own network looks like: none of it may change."""
    def output(argv):
        return subprocess.run(argv, capture_output=True, text=True).stdout
    with open("/etc/hosts") as hosts:
        return {"links": output([network.IP, "-o", "link", "show"]), "netns": output([network.IP, "netns", "list"]),
                "addresses": output([network.IP, "-o", "address", "show"]),
                "tables": output([network.NFT, "list", "tables"]), "hosts": hosts.read(),
                "hostname": output(["hostname"])}


class Site:
    """The facility, its clients, and the moves the clients asked for."""

    def __init__(self, built):
        self.facility = built
        self.network = built.network
        self.console = built.client("console", "console")
        self.office = built.client("office", "office")
        self.starter = self.console.device(facility.STARTER_DEVICE)
        self.asked = collections.Counter()  # move frames that clients' accepted operations must send
        self._targets = iter(range(4000, 10_000_000))

    def target(self):
        """A position that no move of the tests asked for before."""
        return next(self._targets)

    def stage(self, client, number):
        return client.device(f"pelta/stage/{number}")

    def move(self, number, target):
        """A move from the console, waited for until the stage is there."""
        stage = self.stage(self.console, number)
        stage.write_attribute("Position", target)
        self.asked[frame(number, MOVE_ABSOLUTE, target)] += 1
        def there():
            position = stage.read_attribute("Position")
            return position["value"] == target and position["quality"] == "ATTR_VALID"
        wait_until(there, what=f"stage {number} at {target}")

    def moves_sent(self):
        return collections.Counter(data for data in self.facility.sent() if data[1] in (MOVE_ABSOLUTE, MOVE_RELATIVE))

    def server_pid(self):
        for pid in self.network["beamline"].processes():
            try:
                with open(f"/proc/{pid}/comm") as comm:
                    if comm.read().strip() == "pelta-tango":
                        return pid
            except OSError:
                pass
        return None

    def positions(self, client=None):
        return {number: self.stage(client or self.console, number).position() for number in STAGES}


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    before = host_network_now()
    folder = str(tmp_path_factory.mktemp("facility"))
    try:
        with facility.Facility(folder, VCHAIN, SERVER, stages=len(STAGES)) as built:
            site = Site(built)
            site.starter.command_inout("DevStart", site.facility.server_name)
            try:
                wait_until(lambda: built.server_state() == "ON", seconds=60, what="the server running under Starter")
                wait_until(lambda: all(site.stage(site.console, n).read_attribute("Position")["quality"]
                                       == "ATTR_VALID" for n in STAGES), what="every position known")
            except AssertionError as failure:
                raise AssertionError(f"{failure}\n{built.logs()}") from None
            yield site
    except network.Refused as refused:
        pytest.skip(f"this machine refuses the test network: {refused}")
    finally:
        assert host_network_now() == before, "this machine's own network changed"


def test_clients_reach_the_server_across_the_network(site):
    net = site.network
    for name, host in net.hosts.items():
        assert host.run(["hostname"]).strip() == name
        # One subnet, no route beyond it.
        main = [route for route in host.routes() if "table" not in route]
        assert main == [f"{network.SUBNET}.0/{network.PREFIX} dev eth0 proto kernel scope link src {host.address} "]
    # As Tango servers do with a database, the server listens on the host's
    # addresses and publishes the host's own for its devices.
    server = site.server_pid()
    listening = [(address, port) for address, port, pid in net["beamline"].listening() if pid == server]
    assert listening and {address for address, _ in listening} <= {net["beamline"].address, "0.0.0.0", "*", "[::]"}
    published_address, published_port = facility.published_address(site.console.ask({"ior": "pelta/stage/1"}))
    assert published_address == net["beamline"].address
    assert published_port in {port for _, port in listening}
    # It declares what read-only clients may run, for Tango's own rule.
    for klass, allowed in (("PeltaChain", ["State", "Status", "Reply"]), ("PeltaStage", ["State", "Status"])):
        assert site.facility.admin.database("get_class_property", klass, ["AllowedAccessCmd"]) == {"AllowedAccessCmd": allowed}
    # Its local socket (omniORB's) is on the beamline's own file system: no
    # other host can reach it.
    assert f"{server:09d}-" in net["beamline"].run(["ls", net["beamline"].local])
    for name in ("console", "office", "db"):
        assert f"{server:09d}-" not in net[name].run(["ls", net[name].local])
    # Each client talks to it over TCP from its own address; cut off, the
    # office's calls fail (below), so no shared file system carries them.
    for client in (site.console, site.office):
        assert site.stage(client, 1).state() == "ON"
        assert (f"{client.host.address}", f"{published_address}:{published_port}") in [
            (local.rsplit(":", 1)[0], peer) for local, peer in client.host.connections()]


def test_the_console_moves_and_the_office_only_looks(site):
    console, office = site.console, site.office
    changes = console.subscribe("pelta/stage/2", "Position", "change")
    archive = console.subscribe("pelta/stage/2", "Position", "archive")
    looking = office.subscribe("pelta/stage/2", "Position", "change")
    start = site.facility.sent()
    first = site.positions()
    site.move(2, 250)
    site.stage(console, 2).command_inout("MoveRelative", 50)
    site.asked[frame(2, MOVE_RELATIVE, 50)] += 1
    wait_until(lambda: site.stage(console, 2).position() == 300, what="stage 2 at 300")
    for subscription in (changes, archive, looking):
        wait_until(lambda: subscription.values()[-2:] == [250, 300], what="the events of both moves")
    chain = console.device("pelta/chain/1")
    chain.command_inout("SavePositions", "beam.txt")
    saved = os.path.join(site.facility.folder, "positions", "beam.txt")
    wait_until(lambda: os.path.exists(saved), what="the saved file")
    with open(saved) as positions:
        assert positions.read() == f"{first[1]}\n300\n{first[3]}\n"
    site.move(2, 999)
    chain.command_inout("RecallPositions", "beam.txt")
    for number, target in ((1, first[1]), (2, 300), (3, first[3])):
        site.asked[frame(number, MOVE_ABSOLUTE, target)] += 1
    wait_until(lambda: site.positions() == {1: first[1], 2: 300, 3: first[3]}
               and chain.state() == "ON", what="the recalled positions")
    operation = chain.command_inout("Command", [3, RETURN_POSITION, 0])
    wait_until(lambda: site.office.device("pelta/chain/1").command_inout("Reply", operation)
               == [operation, 3, RETURN_POSITION, first[3]], what="the office reading the Command's reply")
    assert site.facility.sent()[len(start):] == [
        frame(2, MOVE_ABSOLUTE, 250), frame(2, RETURN_POSITION, 0),
        frame(2, MOVE_RELATIVE, 50), frame(2, RETURN_POSITION, 0),
        frame(1, RETURN_POSITION, 0), frame(2, RETURN_POSITION, 0), frame(3, RETURN_POSITION, 0),
        frame(2, MOVE_ABSOLUTE, 999), frame(2, RETURN_POSITION, 0),
        frame(1, MOVE_ABSOLUTE, first[1]), frame(2, MOVE_ABSOLUTE, 300), frame(3, MOVE_ABSOLUTE, first[3]),
        frame(1, RETURN_POSITION, 0), frame(2, RETURN_POSITION, 0), frame(3, RETURN_POSITION, 0),
        frame(3, RETURN_POSITION, 0)]

    # The office reads and hears everything, and may write nothing: Tango's
    # read-only rule refuses each call in the client, before the network.
    assert site.stage(office, 2).get_access_control() == "ACCESS_READ"
    assert site.stage(console, 2).get_access_control() == "ACCESS_WRITE"
    assert site.positions(office) == {1: first[1], 2: 300, 3: first[3]}
    assert site.stage(office, 2).state() == "ON" and office.device("pelta/chain/1").status()
    refused = [("pelta/stage/1", "write_attribute", "Position", 7), ("pelta/stage/1", "command_inout", "Home"),
               ("pelta/stage/1", "command_inout", "MoveRelative", 7),
               ("pelta/stage/1", "command_inout", "DefinePosition", 7),
               ("pelta/stage/1", "command_inout", "Refresh"), ("pelta/stage/1", "command_inout", "Stop"),
               ("pelta/stage/1", "command_inout", "Abort"), ("pelta/stage/1", "command_inout", "Init"),
               ("pelta/chain/1", "command_inout", "SavePositions", "office.txt"),
               ("pelta/chain/1", "command_inout", "RecallPositions", "beam.txt"),
               ("pelta/chain/1", "command_inout", "IndexPositions", "beam.txt"),
               ("pelta/chain/1", "command_inout", "Command", [1, MOVE_ABSOLUTE, 7]),
               ("pelta/chain/1", "command_inout", "Restart"), ("pelta/chain/1", "command_inout", "Renumber"),
               ("pelta/chain/1", "command_inout", "Stop"), ("pelta/chain/1", "command_inout", "Abort"),
               ("pelta/chain/1", "command_inout", "Init"),
               (f"dserver/{site.facility.server_name}", "command_inout", "DevRestart", "pelta/stage/1"),
               (f"dserver/{site.facility.server_name}", "command_inout", "RestartServer"),
               (f"dserver/{site.facility.server_name}", "command_inout", "Kill")]
    before = site.facility.sent()
    for device, call, *args in refused:
        with pytest.raises(Failed) as refusal:
            getattr(office.device(device), call)(*args)
        assert refusal.value.reason == "API_ReadOnlyMode", (device, call, refusal.value)
    assert site.facility.sent() == before
    assert not os.path.exists(os.path.join(site.facility.folder, "positions", "office.txt"))
    # Tango's rule is the client's own: a client that says SUPER_TANGO=true
    # is given write access (the server's own refusal is tested below).
    superuser = site.facility.client("office", "superuser", SUPER_TANGO="true")
    assert superuser.device("pelta/stage/1").get_access_control() == "ACCESS_WRITE"
    superuser.close()
    assert looking.values()[-4:] == [250, 300, 999, 300]


@pytest.mark.parametrize("how", ["DevStop", "HardKillServer"])
def test_starter_stops_and_starts_the_server_and_clients_carry_on(site, how):
    console, office = site.console, site.office
    stage = site.stage(console, 1)
    positions = site.positions()
    changes = console.subscribe("pelta/stage/1", "Position", "change")
    looking = office.subscribe("pelta/stage/1", "Position", "change")
    wait_until(lambda: changes.values()[-1:] == [positions[1]] and looking.values()[-1:] == [positions[1]],
               what="the first events")
    server = site.server_pid()
    began = time.monotonic()
    site.starter.command_inout(how, site.facility.server_name)
    wait_until(lambda: site.facility.server_state() == "FAULT", seconds=30, what="Starter seeing the server gone")
    stopped = time.monotonic()
    assert site.server_pid() is None and not os.path.exists(f"/proc/{server}/comm")
    with pytest.raises(Failed):
        stage.state()
    runs = len({run for run, *_ in site.facility.traces()})
    site.starter.command_inout("DevStart", site.facility.server_name)
    wait_until(lambda: site.facility.server_state() == "ON", seconds=60, what="Starter seeing the server again")
    running = time.monotonic()
    # The same proxies work again; the server asked each stage where it is.
    wait_until(lambda: stage.state() == "ON", seconds=30, what="the console's proxy working again")
    back = time.time()
    assert site.positions() == positions and site.positions(office) == positions
    assert all(site.stage(console, n).read_attribute("Position")["quality"] == "ATTR_VALID" for n in STAGES)
    new_run = [piece.data for run, piece in site.facility.traces() if run == runs + 1 and piece.to_chain]
    assert new_run[:3] == [frame(n, RETURN_POSITION, 0) for n in STAGES]
    # The subscriptions made before come back by themselves, when the
    # client's keep-alive finds the server again: a move every quarter of a
    # second (for 30 s at most) shows when.
    for _ in range(120):
        heard = site.target()
        site.move(1, heard)
        if changes.values(since=back) and looking.values(since=back):
            break
        time.sleep(0.25)
    resumed = time.time() - back
    wait_until(lambda: changes.values(since=back)[-1:] == [heard] and looking.values(since=back)[-1:] == [heard],
               what="both subscriptions hearing the last move")
    errors = [event["error"] for event in changes.seen() if "error" in event]
    print(f"\n{how}: Starter saw the server stopped after {stopped - began:.1f} s and running again "
          f"{running - stopped:.1f} s after DevStart; the clients' proxies worked again at once, and their "
          f"events resumed {resumed:.1f} s later (the subscription said {sorted(set(errors))} meanwhile)")
    assert errors, "the subscription said nothing of the server going away"


def test_clients_keep_moving_while_the_database_is_stopped(site):
    stage = site.stage(site.console, 3)
    looking = site.stage(site.office, 3)
    # The access service's answers had before hold while it is out of reach;
    # a device never asked for is refused then (each device's answer is its own).
    site.move(3, site.target())
    with facility.stopped(site.facility.database_processes()):
        began = time.monotonic()
        while time.monotonic() - began < 10:
            target = site.target()
            site.move(3, target)
            assert looking.position() == target
            time.sleep(1)
    # And the database answers again.
    wait_until(lambda: site.console.database("get_info"), what="the database answering again")
    assert stage.position() == target


def test_a_partition_times_the_office_out_and_heals(site):
    office, beamline = site.network["office"], site.network["beamline"]
    site.office.send({"probe": "pelta/stage/1", "seconds": 12, "every": 0.2})
    time.sleep(1)  # a second of calls that work, before the cut
    with office.cut_off_from(beamline):
        cut = time.time()
        # The console goes on meanwhile.
        moved = site.target()
        site.move(1, moved)
        site.move(2, site.target())
        while time.time() - cut < 5:
            time.sleep(0.1)
        healed = time.time()
    outcomes = site.office.receive(60)
    during = [outcome for outcome in outcomes if outcome["began"] >= cut and outcome["ended"] <= healed]
    after = [outcome for outcome in outcomes if outcome["began"] >= healed]
    before = [outcome for outcome in outcomes if outcome["ended"] < cut]
    assert before and all(outcome["ok"] for outcome in before)
    assert during and not any(outcome["ok"] for outcome in during)
    # Tango's timeout (3 s) for a call that waits on the cut connection: the
    # call in flight at the cut, or the first one after it. omniORB may fail a
    # call on a connection that has just timed out at once, so which of them
    # waited is not fixed; that one of them did is.
    overlapping = [outcome for outcome in outcomes if outcome["ended"] > cut and outcome["began"] < healed]
    timed_out = [outcome for outcome in overlapping
                 if not outcome["ok"] and "TRANSIENT_CallTimedout" in outcome["desc"]]
    waited = max((outcome["ended"] - outcome["began"] for outcome in timed_out), default=0)
    assert 2.5 < waited < 6, overlapping
    assert all("TRANSIENT_CallTimedout" in outcome["desc"] or "API_CantConnectToDevice" in outcome["reasons"]
               for outcome in during), during
    assert after and after[-1]["ok"]
    first_ok = min(outcome["began"] for outcome in after if outcome["ok"])
    print(f"\npartition: {len(during)} office calls failed during the 5 s, Tango's timeout after "
          f"{waited:.1f} s; calls worked again {first_ok - healed:.1f} s after")
    assert site.stage(site.office, 1).position() == moved
    # Every move that the server accepted so far reached the chain exactly once.
    assert site.moves_sent() == site.asked


def test_load_of_two_client_hosts_of_ten_clients_each(site):
    seconds, clients = 60, 10
    start = site.positions()
    traced = len(site.facility.traces())
    events = {n: site.console.subscribe(f"pelta/stage/{n}", "Position", "change") for n in STAGES}
    loaders = [site.facility.client(host, f"{host}-load-{number}") for host in ("console", "office")
               for number in range(clients)]
    began = time.time()
    for index, loader in enumerate(loaders):
        moves = loader.host.name == "console"
        loader.send({"load": {"seconds": seconds, "clients": 1, "stages": [f"pelta/stage/{n}" for n in STAGES],
                              "seed": index, "moves": moves, "move_every": 1.0, "base": 10_000_000 + index * 1_000_000,
                              "most": 100_000, "pause": 0.005}})
    results = {loader.name: loader.receive(seconds + 60)[0] for loader in loaders}
    for loader in loaders:
        loader.close()
    moves = [(int(stage.rsplit("/", 1)[1]), target) for result in results.values() for stage, target in result["moves"]]
    for number, target in moves:
        site.asked[frame(number, MOVE_ABSOLUTE, target)] += 1

    def load_moves():
        """Each stage's positions over the load, in the order its moves reached it."""
        positions = {n: [start[n]] for n in STAGES}
        for _, piece in site.facility.traces()[traced:]:
            if piece.to_chain and piece.data[1] == MOVE_ABSOLUTE:
                positions[piece.data[0]].append(int.from_bytes(piece.data[2:], "little", signed=True))
        return positions
    # The queue drains: every move reaches the chain, and each stage ends at its last.
    wait_until(lambda: sum(len(positions) - 1 for positions in load_moves().values()) >= len(moves), seconds=60,
               what="every move of the load on the wire")
    replies = load_moves()
    last = {n: replies[n][-1] for n in STAGES}
    wait_until(lambda: site.positions() == last, what="every stage at its last move")

    failures = [failure for result in results.values() for failure in result["failures"]]
    assert failures == []
    assert site.moves_sent() == site.asked  # nothing lost, nothing twice
    # Every read gave a position that its stage had, and no client saw a
    # stage go back to an earlier one.
    order = {n: {value: index for index, value in enumerate(replies[n])} for n in STAGES}
    mismatched = 0
    for result in results.values():
        seen = {}
        for stage, value, _ in result["reads"]:
            n = int(stage.rsplit("/", 1)[1])
            index = order[n].get(value)
            if index is None or index < seen.get(n, 0):
                mismatched += 1
            else:
                seen[n] = index
    assert mismatched == 0
    # The console's subscriptions heard every position, in order.
    for n in STAGES:
        wait_until(lambda: events[n].values()[-1:] == [last[n]], what=f"stage {n}'s last event")
        heard = events[n].values(since=began)
        assert heard in (replies[n], replies[n][1:]), n
    for host in ("console", "office"):
        latencies = sorted(latency for name, result in results.items() if name.startswith(host)
                           for _, _, latency in result["reads"])
        p50, p99 = latencies[len(latencies) // 2], latencies[int(len(latencies) * 0.99)]
        print(f"\nload from {host}: {clients} clients, {len(latencies)} reads in {seconds} s "
              f"({len(latencies) / seconds:.0f}/s), p50 {p50 * 1000:.2f} ms, p99 {p99 * 1000:.2f} ms, "
              f"max {latencies[-1] * 1000:.1f} ms")
    print(f"load: {len(moves)} moves from the console, each on the wire once; 0 lost, 0 mismatched")


def test_the_server_itself_refuses_a_super_tango_client_of_the_office(site):
    superuser = site.facility.client("office", "superuser-write", SUPER_TANGO="true")
    admin = f"dserver/{site.facility.server_name}"
    forged = os.path.join(site.facility.folder, "forged.log")
    # The admin device's commands that act: stopping the server, logging in
    # a file of the office's choosing or not at all, homing a stage by polling.
    admin_acting = [("Kill",), ("DevRestart", "pelta/stage/1"), ("RestartServer",), ("Init",),
                    ("AddLoggingTarget", ["pelta/stage/1", f"file::{forged}"]), ("SetLoggingLevel", [[0], ["*"]]),
                    ("StopLogging",), ("AddObjPolling", [[500], ["pelta/stage/1", "command", "Home"]]),
                    ("StopPolling",), ("LockDevice", [[60], ["pelta/stage/1"]])]
    before, server = site.facility.sent(), site.server_pid()
    try:
        for device, call, *args in (("pelta/stage/1", "write_attribute", "Position", 7777),
                                    ("pelta/chain/1", "command_inout", "Command", [1, MOVE_ABSOLUTE, 7777])):
            with pytest.raises(Failed) as refusal:
                getattr(superuser.device(device), call)(*args)
            assert refusal.value.reason == "PELTA_ReadOnly"
        for command, *args in admin_acting:
            with pytest.raises(Failed) as refusal:
                superuser.device(admin).command_inout(command, *args)
            assert refusal.value.reason == "PELTA_ReadOnly", command
            assert refusal.value.desc.startswith(
                f"the host {site.network['office'].address} has read access only to {admin}"), refusal.value.desc
        # What only reads, and subscribing, stays open to it.
        assert superuser.device(admin).command_inout("QueryDevice")
        assert superuser.device(admin).command_inout("GetLoggingLevel", ["pelta/stage/1"])
        subscription = superuser.subscribe("pelta/stage/1", "State")
        wait_until(lambda: subscription.seen(), what="the office's subscription")
        wait_until(lambda: site.stage(site.console, 1).state() == "ON", what="the stage idle")
        assert site.server_pid() == server and site.facility.server_state() == "ON"
        assert site.stage(site.console, 1).command_inout("Refresh") is None  # not locked by the office
        wait_until(lambda: site.stage(site.console, 1).state() == "ON", what="the stage idle")
        assert site.facility.sent() == before + [frame(1, RETURN_POSITION, 0)]
        assert not os.path.exists(forged)
    finally:
        superuser.close()


def test_the_audit_log_names_the_console_for_its_moves(site):
    log = os.path.join(site.facility.folder, "audit-stage-2.log")
    admin = site.console.device(f"dserver/{site.facility.server_name}")
    admin.command_inout("AddLoggingTarget", ["pelta/stage/2", f"file::{log}"])
    admin.command_inout("SetLoggingLevel", [[4], ["pelta/stage/2"]])  # INFO
    site.move(2, 8123)

    def logged():
        with open(log, errors="replace") as text:
            content = text.read()
        return site.network["console"].address in content and "8123" in content
    wait_until(lambda: os.path.exists(log) and logged(), seconds=10, what="the move in the audit log")
