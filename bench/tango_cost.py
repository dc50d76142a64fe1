"""What pelta-tango's CPU costs against floors measured beside it: a move with
nobody subscribed and with one subscriber, a read, and the pace of moves.
The host's speed drifts, so each round runs every contender once, in an
order that shifts by one each round, and only the ratios within a round are
taken; the medians of those are printed. Asserts nothing about time.

    tango_cost.py VCHAIN SERVER MOVE_FLOOR BARE_SERVER [--rounds N] [--moves N] [--reads N]

The floors:
  line      MOVE_FLOOR under a chain of its own with the server's chain
            options: the system calls of a move's two exchanges, its own CPU.
  request   BARE_SERVER, a Tango server whose one attribute a write stores
            and a read returns: all its threads' CPU per request, at the
            pace of pelta-tango's requests.
  pushes    BARE_SERVER --pushes N, subscribed to: each write pushes N change
            events, N being what a pelta-tango move pushed while warming up.
The server's threads are told apart by what they do: the worker is the one
in ppoll during a move, Tango's request thread the one that wakes for each
read, ZMQ's I/O thread is named so, and the event thread is the one, of the
rest, that does most for a subscriber.
"""

import argparse
import ctypes
import faulthandler
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import pelta_vchain
import tango

TURNAROUND_MS = 3
CHAIN = ("--stages", "3", "--turnaround", str(TURNAROUND_MS))
MOVE_ABSOLUTE, RETURN_POSITION = 20, 60
# A move's line time is 31 ms (two exchanges of two frames and a turnaround).
PACE = 0.032
# What a thread waits in, from /proc/PID/task/TID/syscall: the worker in
# ppoll, omniORB's pollers in poll, a thread serving a connection in recvfrom.
PPOLL, POLL, RECVFROM = "271", "7", "45"


LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def ends_with_this_process():
    """In a server's child before it runs: it ends when this client does,
    however this client ends (a Tango client library that fails too)."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


# --------------------------------------------------------------- threads

def threads_of(pid):
    """Each thread's run time (ns) and voluntary and forced switches so far,
    from the scheduler's own counts."""
    seen = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as schedstat:
                ran = int(schedstat.read().split()[0])
            with open(f"/proc/{pid}/task/{task}/status") as status:
                switches = dict(line.split(":\t") for line in status.read().splitlines() if "ctxt_switches" in line)
        except OSError:
            continue  # a thread that just ended
        seen[int(task)] = (ran, int(switches["voluntary_ctxt_switches"]), int(switches["nonvoluntary_ctxt_switches"]))
    return seen


def spent(before, after):
    """What each thread ran, and how often it slept, between two looks."""
    return {tid: tuple(now - then for now, then in zip(counts, before.get(tid, (0, 0, 0))))
            for tid, counts in after.items()}


def thread_name(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def waiting_in(pid):
    """The system call that each thread waits in now ("running" for one
    that runs)."""
    found = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/syscall") as syscall:
                found[int(task)] = syscall.read().split()[0]
        except (OSError, IndexError):
            pass
    return found


# --------------------------------------------------------------- servers

def paced(count, first, request, name):
    """Requests one at a time, each once the last is over and no sooner than
    PACE after the last began: every paced contender alike, since a thread
    that waits 30 ms between requests costs more per request than a busy
    one. What the last request's answer sets off is waited for too."""
    due = time.monotonic()
    for value in range(first, first + count):
        if not request(value):
            raise SystemExit(f"{name}: the request for {value} was never seen to end")
        due += PACE
        time.sleep(max(0.0, due - time.monotonic()))
    return first + count


class Subscriber:
    """Change events of a device's State and one attribute, heard in this
    process and counted."""

    def __init__(self, proxy, attribute):
        self._heard = threading.Condition()
        self.events = self.errors = 0
        self.state = self.value = self.quality = None
        self._proxy = proxy
        self._ids = []
        for name in ("State", attribute):
            self._ids.append(proxy.subscribe_event(name, tango.EventType.CHANGE_EVENT, self._push))

    def _push(self, event):
        with self._heard:
            self.events += 1
            if event.err:
                self.errors += 1
            elif event.attr_value.name.lower() == "state":
                self.state = event.attr_value.value
            else:
                self.value, self.quality = event.attr_value.value, event.attr_value.quality
            self._heard.notify_all()

    def wait(self, condition, seconds=2.0):
        with self._heard:
            return self._heard.wait_for(condition, seconds)

    def close(self):
        for number in self._ids:
            self._proxy.unsubscribe_event(number)


class Server:
    """A server under measurement: its process, a proxy to its device, and
    its threads' roles once they are found."""

    def __init__(self, name, process, pid, proxy, attribute):
        self.name, self.process, self.pid, self.proxy, self.attribute = name, process, pid, proxy, attribute
        self.setting = proxy.get_attribute_config(attribute)  # no configuration round trip per write
        self.requests, self.pollers, self.worker, self.event_thread = set(), set(), None, None
        self.subscriber = None
        self.target = 0
        self.names = {}  # kept, for the report comes once the server is gone

    def look(self):
        seen = threads_of(self.pid)
        for tid in seen.keys() - self.names.keys():
            self.names[tid] = thread_name(self.pid, tid)
        return seen

    def reads(self, count):
        before = self.look()
        for _ in range(count):
            self.proxy.read_attribute(self.attribute)
        return spent(before, self.look())

    def find_request_threads(self, count=300):
        """omniORB's pollers, which wait in poll, and the thread that serves
        this client's connection: it wakes for each read, and waits in
        recvfrom for the next."""
        used = self.reads(count)
        time.sleep(0.01)
        waits = waiting_in(self.pid)
        self.pollers = {tid for tid, call in waits.items() if call == POLL}
        self.requests = {tid for tid, (_, woke, _) in used.items()
                         if woke >= count / 2 and tid not in self.pollers}

    def request(self, value):
        """One paced request: True once it is over."""
        raise NotImplementedError

    def paced(self, count, subscribed=False):
        """`count` paced requests: CPU by thread and the events heard per
        request. A subscriber listens for these requests alone: a server
        without a database sends no heartbeat in this Tango, so that a
        subscription of this client's ends in a timeout after some 10 s."""
        if not subscribed:
            before = self.look()
            self.target = paced(count, self.target, self.request, self.name)
            return spent(before, self.look()), 0.0
        self.subscriber = heard = Subscriber(self.proxy, self.attribute)
        try:
            # The first push after a subscription may be handed over twice.
            self.target = paced(1, self.target, self.request, self.name)
            events, before = heard.events, self.look()
            self.target = paced(count, self.target, self.request, self.name)
            used = spent(before, self.look())
        finally:
            self.subscriber = None
            heard.close()
        if heard.errors:
            print(f"{self.name}: {heard.errors} events were errors", file=sys.stderr)
        return used, (heard.events - events) / count

    def find_event_thread(self, count=10):
        """The thread that wakes for a subscriber: of those that are not the
        worker, Tango's request thread or ZMQ's, the one whose wakes rise
        most once somebody listens (CPU alone would not tell it from
        omniORB's, which paced requests wake as well)."""
        alone, _ = self.paced(count)
        heard, _ = self.paced(count, subscribed=True)
        rise = {tid: counts[1] - alone.get(tid, (0, 0, 0))[1] for tid, counts in heard.items()
                if tid != self.worker and tid not in self.requests | self.pollers
                and not self.names.get(tid, "").startswith("ZMQbg")}
        found = max(rise, key=rise.get, default=None)
        self.event_thread = found if found is not None and rise[found] >= count / 2 else None

    def roles(self, used):
        """CPU (ns), voluntary and forced switches per role."""
        totals = {}
        for tid, counts in used.items():
            if tid == self.worker:
                role = "worker"
            elif tid == self.event_thread:
                role = "event thread"
            elif tid in self.requests:
                role = "requests"
            elif tid in self.pollers:
                role = "pollers"
            elif self.names.get(tid, "").startswith("ZMQbg/IO"):
                role = "ZMQ I/O"
            else:
                role = "other"
            totals[role] = tuple(a + b for a, b in zip(totals.get(role, (0, 0, 0)), counts))
        totals["all"] = tuple(map(sum, zip(*used.values())))
        return totals


class Pelta(Server):
    """pelta-tango under a chain of its own, stage/1 measured."""

    def __init__(self, name, vchain, server, folder, environment):
        self.trace = os.path.join(folder, f"{name}.tsv")
        chain, address = pelta_vchain.start_server(
            [server, "--stages", "3", "--port", "0", "--files", os.path.join(folder, "positions")], *CHAIN,
            trace=self.trace, vchain=vchain, stderr=subprocess.DEVNULL, env=environment,
            preexec_fn=ends_with_this_process)
        try:
            proxy = tango.DeviceProxy(f"tango://127.0.0.1:{address.port}/pelta/stage/1#dbase=no")
            super().__init__(name, chain, pelta_vchain.child_of(chain), proxy, "Position")
        except BaseException:
            pelta_vchain.ensure_stopped(chain)
            raise
        self.follower = pelta_vchain.TraceFollower(self.trace)
        # The server asks every stage where it is when it starts: let it.
        replies = 0
        deadline = time.monotonic() + 10
        while replies < 3 and time.monotonic() < deadline:
            replies += sum(not piece.to_chain for piece in self.follower.new_pieces())
            time.sleep(0.01)
        time.sleep(0.1)

    def stop(self):
        self.follower.close()
        pelta_vchain.ensure_stopped(self.process)  # the server, by its pid, and then its chain

    def moves_back_to_back(self, count, find_worker=False):
        """Every write at once, the line then busy: CPU and the moves' pace
        from the trace (first to last Move Absolute)."""
        self.follower.new_pieces()
        before = self.look()
        first = self.target
        for _ in range(count):
            self.proxy.write_attribute(self.setting, self.target)
            self.target += 1
        moves, answered = [], 0
        deadline = time.monotonic() + count * 0.1 + 10
        while answered < count and time.monotonic() < deadline:
            if find_worker and self.worker is None:
                waiting = [tid for tid, call in waiting_in(self.pid).items() if call == PPOLL]
                if len(waiting) == 1:
                    self.worker = waiting[0]
            for piece in self.follower.new_pieces():
                if piece.to_chain and piece.data[1] == MOVE_ABSOLUTE:
                    moves.append(piece.seconds)
                elif not piece.to_chain and piece.data[1] == RETURN_POSITION:
                    answered += 1
            time.sleep(0.001 if find_worker else 0.005)
        time.sleep(0.05)  # what the server does after the last reply
        used = spent(before, self.look())
        if answered < count:
            raise SystemExit(f"{self.name}: {answered} of {count} moves (from {first}) were answered")
        return used, (len(moves) - 1) / ((moves[-1] - moves[0]) or 1e-9)

    def request(self, target):
        """A move, over when the trace shows its position answered, or with
        a subscriber when its events say the position was reached and the
        stage is ON."""
        heard = self.subscriber
        self.follower.new_pieces()
        self.proxy.write_attribute(self.setting, target)
        if heard:
            return heard.wait(lambda: heard.value == target and heard.state == tango.DevState.ON
                              and heard.quality == tango.AttrQuality.ATTR_VALID)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            if any(not piece.to_chain and piece.data[1] == RETURN_POSITION for piece in self.follower.new_pieces()):
                return True
            time.sleep(0.0005)
        return False


class Bare(Server):
    """The bare Tango server, its device bench/bare/1."""

    def __init__(self, name, program, environment, pushes=0):
        process = subprocess.Popen([program, "--pushes", str(pushes)], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True, env=environment,
                                   preexec_fn=ends_with_this_process)
        try:
            address = pelta_vchain.ready_address(process)
            proxy = tango.DeviceProxy(f"tango://127.0.0.1:{address.port}/bench/bare/1#dbase=no")
            super().__init__(name, process, process.pid, proxy, "Value")
        except BaseException as failure:
            process.kill()
            process.wait()
            if isinstance(failure, pelta_vchain.NotReady):
                raise SystemExit(f"bare_server: {failure}") from None
            raise
        self.pushes = pushes

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)

    def writes(self, count):
        """Every write as soon as the last one is answered."""
        before = self.look()
        for _ in range(count):
            self.proxy.write_attribute(self.setting, self.target)
            self.target += 1
        return spent(before, self.look())

    def request(self, value):
        """A write, over once its pushes were all heard."""
        heard = self.subscriber
        expected = heard.events + self.pushes if heard else 0
        self.proxy.write_attribute(self.setting, value)
        return not heard or heard.wait(lambda: heard.events >= expected)


def line_floor(vchain, program, folder, count):
    """The floor program's CPU per move, and its pace from its own trace."""
    trace = os.path.join(folder, "floor.tsv")
    done = pelta_vchain.run([program, "1", str(count)], *CHAIN, trace=trace, vchain=vchain,
                            capture_output=True, text=True, timeout=count * 0.1 + 30)
    if done.returncode != 0:
        raise SystemExit(f"move_floor: {done.stderr.strip()}")
    figures = json.loads(done.stdout)
    moves = [piece.seconds for piece in pelta_vchain.sent_pieces(trace) if piece.data[1] == MOVE_ABSOLUTE]
    moves = moves[-count:]  # the warm-up's went first
    os.remove(trace)
    return figures["cpu_s"] * 1e9, (len(moves) - 1) / (moves[-1] - moves[0])


# --------------------------------------------------------------- rounds

ROLES = {"worker": "worker (the line)", "event thread": "event thread", "requests": "Tango's request thread",
         "pollers": "omniORB's pollers", "ZMQ I/O": "ZMQ's I/O thread", "other": "the other threads"}


def main():
    faulthandler.enable()  # where a Tango client library fails, say where
    parser = argparse.ArgumentParser()
    parser.add_argument("vchain")
    parser.add_argument("server")
    parser.add_argument("move_floor")
    parser.add_argument("bare_server")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--moves", type=int, default=60, help="moves per contender, kind and round")
    parser.add_argument("--reads", type=int, default=2000, help="reads per server and round")
    options = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="pelta-bench-")
    environment = dict(os.environ, ORBunixTransportDirectory=folder)
    servers = []
    try:
        quiet = Pelta("pelta-tango", options.vchain, options.server, folder, environment)
        servers.append(quiet)
        heard = Pelta("pelta-tango, subscribed", options.vchain, options.server, folder, environment)
        servers.append(heard)
        bare = Bare("bare server", options.bare_server, environment)
        servers.append(bare)

        # Warming up, each server's threads found on the way.
        for server in (quiet, heard, bare):
            server.find_request_threads()
        for server in (quiet, heard):
            server.moves_back_to_back(20, find_worker=True)
        quiet.paced(10)
        heard.find_event_thread()
        _, events = heard.paced(20, subscribed=True)
        pushes = max(1, round(events))
        bare_heard = Bare("bare server, subscribed", options.bare_server, environment, pushes)
        servers.append(bare_heard)
        bare_heard.find_request_threads()
        bare_heard.paced(20, subscribed=True)
        bare.writes(200)
        bare.paced(10)
        line_floor(options.vchain, options.move_floor, folder, 10)

        count = options.moves
        contenders = {
            "line": lambda: line_floor(options.vchain, options.move_floor, folder, count),
            "pelta": lambda: (quiet.reads(options.reads), quiet.moves_back_to_back(count), quiet.paced(count)),
            "pelta heard": lambda: heard.paced(count, subscribed=True),
            "bare": lambda: (bare.reads(options.reads), bare.writes(count), bare.paced(count)),
            "bare heard": lambda: bare_heard.paced(count, subscribed=True),
        }
        names = list(contenders)
        rounds = []
        for number in range(options.rounds):
            shift = number % len(names)
            rounds.append({name: contenders[name]() for name in names[shift:] + names[:shift]})

        # Nobody listened to it until now: its event thread is found last.
        quiet.find_event_thread()
    except BaseException:
        traceback.print_exc()  # before the servers are stopped, in case that fails too
        raise
    finally:
        for server in reversed(servers):
            try:
                server.stop()
            except Exception as failure:  # the others are stopped all the same
                print(f"{server.name}: {failure}", file=sys.stderr)
        shutil.rmtree(folder, ignore_errors=True)
    for server in (quiet, heard):
        for role, tid in (("worker", server.worker), ("event thread", server.event_thread)):
            if tid is None:
                print(f"{server.name}: its {role} was not found; its CPU counts as the other threads'", file=sys.stderr)

    rows = [figures(results, options, quiet, heard, bare, bare_heard) for results in rounds]
    report(rows, options, pushes)


def figures(results, options, quiet, heard, bare, bare_heard):
    """One round's figures, in ns per move or read, and its ratios."""
    moves, reads = options.moves, options.reads
    line_ns, line_pace = results["line"]
    pelta_reads, (pelta_busy, pace), (pelta_paced, _) = results["pelta"]
    heard_paced, events = results["pelta heard"]
    bare_reads, bare_busy, (bare_paced, _) = results["bare"]
    bare_pushing, bare_events = results["bare heard"]

    def per(server, used, count):
        return {role: tuple(value / count for value in counts) for role, counts in server.roles(used).items()}

    kinds = {"busy": per(quiet, pelta_busy, moves), "quiet": per(quiet, pelta_paced, moves),
             "heard": per(heard, heard_paced, moves), "bare busy": per(bare, bare_busy, moves),
             "bare quiet": per(bare, bare_paced, moves), "bare heard": per(bare_heard, bare_pushing, moves)}
    row = {"line": line_ns, "kinds": kinds, "events": events, "bare events": bare_events,
           "read": per(quiet, pelta_reads, reads)["all"][0], "read floor": per(bare, bare_reads, reads)["all"][0],
           "pace": pace, "pace floor": line_pace}
    for kind in ("busy", "quiet", "heard"):
        row[kind] = kinds[kind]["all"][0]
        row[f"{kind} floor"] = line_ns + kinds[f"bare {kind}"]["all"][0]
        row[f"{kind} ratio"] = row[kind] / row[f"{kind} floor"]
        # The same without omniORB's pollers, on both sides: they wake on a
        # timer, whatever the requests, at a cost that swings tenfold here.
        polled, bare_polled = (kinds[name].get("pollers", (0, 0, 0))[0] for name in (kind, f"bare {kind}"))
        row[f"{kind} steady ratio"] = (row[kind] - polled) / (row[f"{kind} floor"] - bare_polled)
    row["read ratio"] = row["read"] / row["read floor"]
    row["pace ratio"] = row["pace"] / row["pace floor"]
    return row


def report(rows, options, pushes):
    us = 1e-3

    def median(key):
        return statistics.median(row[key] for row in rows)

    def by_thread(kind, role, field=0):
        return statistics.median(row["kinds"][kind].get(role, (0, 0, 0))[field] for row in rows)

    def spread(key, form):
        values = [row[key] for row in rows]
        return f"{form.format(min(values))} to {form.format(max(values))}"

    print(f"\npelta-tango's CPU against its floors, measured side by side: {options.rounds} rounds, each contender "
          "once a round, in an order that shifts by one each round;")
    print(f"every server on loopback from this one client, each on a chain of 3 stages at 9600 baud with a "
          f"{TURNAROUND_MS} ms turnaround (stage 1 moves). Each round:")
    print(f"  line floor   move_floor under a chain of its own: the system calls of a server move's two exchanges "
          f"(Move Absolute, Return Current Position:")
    print(f"               flush, write, ppoll, read each), {options.moves} moves back to back; its own CPU.")
    print("  bare server  bare_server, one device whose DevLong attribute a write stores and a read returns; the "
          "CPU of all its threads.")
    print(f"  paced        a request at a time, each once the last is over and {PACE * 1e3:.0f} ms after the last "
          "began, for pelta-tango and the bare server alike: pelta-tango's")
    print("               move is over when the trace shows its position answered, or with a subscriber when its "
          "events say so; a bare write when its pushes are heard.")
    print(f"  floors       a move, nobody subscribed: line floor + a paced bare write; with one subscriber (this "
          f"client, to State and Position): line floor + a paced")
    print(f"               bare write that pushes {pushes} change events (State, Value, Value, State, as many as "
          "a move pushed while warming up) to one subscriber, from the write's")
    print("               own request thread; back to back (every write at once): line floor + a bare write as "
          f"soon as the last is answered. A read: a bare read ({options.reads} each).")
    print("  moves per second: pelta-tango's back-to-back moves against the line floor's, each from its own "
          "chain's trace, first Move Absolute to last.\n")

    print(f"{'':6}{'line':>6} |{'move, nobody subscribed':^30}|{'move, one subscriber':^30}|"
          f"{'moves back to back':^30}|{'read':^20}|{'moves per second':^21}| events")
    print(f"{'round':6}{'floor':>6} |" + f"{'floor':>7}{'pelta':>7}{'ratio':>9}{'(a)':>6} |" * 3 +
          f"{'bare':>5}{'pelta':>6}{'ratio':>8} |{'floor':>6}{'pelta':>6}{'ratio':>8} | a move")
    for number, row in enumerate(rows, 1):
        cells = "".join(f"{row[f'{kind} floor'] * us:7.1f}{row[kind] * us:7.1f}{row[f'{kind} ratio']:8.2f}x"
                        f"{row[f'{kind} steady ratio']:5.2f}x |" for kind in ("quiet", "heard", "busy"))
        print(f"{number:<6}{row['line'] * us:6.1f} |{cells}{row['read floor'] * us:5.1f}{row['read'] * us:6.1f}"
              f"{row['read ratio']:7.3f}x |{row['pace floor']:6.2f}{row['pace']:6.2f}{row['pace ratio']:8.3f} |"
              f"{row['events']:6.2f}")
    print("(server CPU in µs per move or read, all of its threads; (a): the ratio without omniORB's pollers on "
          "either side)\n")

    print("Medians of the rounds' figures and ratios (the ratios' range over the rounds; targets in brackets):")
    for kind, name, target in (("quiet", "CPU per move, nobody subscribed", "  [at most 1.2x]"),
                               ("heard", "CPU per move, one subscriber", "  [at most 1.2x]"),
                               ("busy", "CPU per move, back to back", "")):
        print(f"  {name:34}{median(kind) * us:6.1f} µs, floor {median(f'{kind} floor') * us:6.1f} µs: "
              f"{median(f'{kind} ratio'):.2f}x ({spread(f'{kind} ratio', '{:.2f}')}); without omniORB's pollers "
              f"{median(f'{kind} steady ratio'):.2f}x ({spread(f'{kind} steady ratio', '{:.2f}')}){target}")
    print(f"  {'CPU per Position read':34}{median('read') * us:6.1f} µs, bare  {median('read floor') * us:6.1f} µs: "
          f"{median('read ratio'):.3f}x ({spread('read ratio', '{:.3f}')})  [at most 1.05x]")
    print(f"  {'moves per second':34}{median('pace'):6.2f},    floor {median('pace floor'):6.2f}:    "
          f"{median('pace ratio'):.3f} ({spread('pace ratio', '{:.3f}')})  [at least 0.97]")
    print(f"  {'events pushed per move, subscribed':34}{median('events'):6.2f} ({spread('events', '{:.2f}')}); "
          f"a bare write pushed {median('bare events'):.2f}")
    print(f"  {'wakes per move, subscribed':34}worker {by_thread('heard', 'worker', 1):.2f}, event thread "
          f"{by_thread('heard', 'event thread', 1):.2f}, ZMQ's I/O thread {by_thread('heard', 'ZMQ I/O', 1):.2f} "
          f"(a bare write's {by_thread('bare heard', 'ZMQ I/O', 1):.2f}); nobody subscribed: event thread "
          f"{by_thread('quiet', 'event thread', 1):.2f}")

    print("\nWhere a move's CPU goes: µs per move by thread, medians, and the thread's sleeps per move in brackets;")
    print("a bare paced write's beside each (the bare server has neither worker nor event thread: its line floor "
          "stands beside the worker).")
    print(f"  {'':24}" + "".join(f"{title:^30}" for title in ("nobody subscribed", "one subscriber", "back to back")))
    print(f"  {'':24}" + f"{'pelta':>14}{'floor':>16}" * 3)
    for role, name in ROLES.items():
        cells = ""
        for kind in ("quiet", "heard", "busy"):
            floor = (median("line") if role == "worker" else by_thread(f"bare {kind}", role))
            floor_woke = "" if role == "worker" else f" [{by_thread(f'bare {kind}', role, 1):4.2f}]"
            cells += (f"{by_thread(kind, role) * us:7.1f} [{by_thread(kind, role, 1):4.2f}]"
                      f"{floor * us:9.1f}{floor_woke:7}")
        print(f"  {name:24}{cells}")
    print(f"  (pelta-tango's worker was preempted {by_thread('quiet', 'worker', 2):.2f}, "
          f"{by_thread('heard', 'worker', 2):.2f} and {by_thread('busy', 'worker', 2):.2f} times per move)")


if __name__ == "__main__":
    sys.exit(main())
