"""What pelta-tango's CPU costs against floors measured beside it: a move with
nobody subscribed and with one subscriber, moves back to back, a read, and
the pace of moves. Prints figures and ratios; asserts nothing about time.

    tango_cost.py VCHAIN SERVER MOVE_FLOOR BARE_SERVER [--rounds N] [--moves N] [--reads N]

The floors:
  line     MOVE_FLOOR under a chain of its own with the server's chain
           options: the system calls of a move's exchanges, one a move (Move
           Absolute) and two (then Return Current Position, as the server's
           moves), each floor paced as the server's moves are in the
           measurement it runs beside; its own CPU.
  a wake   MOVE_FLOOR --tell beside subscribed moves: two exchanges a move,
           each move's end handed to a thread of its own as the worker wakes
           the event thread for an outcome; beyond the line floor of two
           exchanges, what one thread's wake a move costs.
  request  BARE_SERVER, a Tango server whose one attribute a write stores and
           a read returns: the CPU of all its threads per request.
  pushes   BARE_SERVER --pushes N, subscribed to: each write also pushes N
           change events, N being what a pelta-tango move pushed while
           warming up, in the two bursts that a move pushes them in: the
           first half (State MOVING, Value CHANGING) from the write's own
           request, the outcome (Value, State ON) from a thread of the bare
           server's own once its "move" is over, OUTCOME_AFTER later.
A floor of a move is a line floor plus a bare write made the same way.

The host's speed drifts (up to twice as fast or slow over minutes) and its
CPUs differ (some run half as fast as the others), so only figures taken at
the same time on CPUs as fast are compared: in each measurement the line
floors, pelta-tango and the bare server run side by side on the CPUs that
were fastest when the round began, the line floors' moves start with the
measurement's, pelta-tango's requests and the bare
server's come from one client loop, and the kinds take turns, round after
round; the medians of the rounds' ratios are printed.

A server's threads are told apart by what they do: the worker is the one in
ppoll during a move, omniORB's pollers wait in poll, Tango's request thread
wakes for each read and waits in recvfrom, ZMQ's I/O thread is named so, and
the event thread is the one, of the rest, whose wakes rise once somebody
subscribes (the bare server's: the one that pushes a write's outcome).
"""

import argparse
import contextlib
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
# A move's line time is 31 ms (two exchanges of two frames and a turnaround):
# paced moves start this far apart, and each bare write this long after its
# move's start, while pelta-tango's worker waits on the line.
PACE = 0.035
BARE_AFTER = 0.008
# A bare write's outcome burst comes this long after the write: 28 ms into
# pelta-tango's move, while its worker waits for its second reply.
OUTCOME_AFTER = 0.020
# The line floors beside each measurement: moves of one exchange and of two.
FLOORS = {"one": 1, "two": 2}
# The CPUs that what is measured runs on: enough for a server's busy threads.
MEASURED_CPUS = 4
# What a thread waits in, from /proc/PID/task/TID/syscall.
PPOLL, POLL = "271", "7"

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
    """The system call that each thread waits in now ("running" for one that runs)."""
    found = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/syscall") as syscall:
                found[int(task)] = syscall.read().split()[0]
        except (OSError, IndexError):
            pass
    return found


def fastest_cpus(cpus, count):
    """The CPUs that run a short busy loop fastest now: a virtual machine's
    CPUs may differ twofold in speed, as their hosts' cores are shared."""
    mine = os.sched_getaffinity(0)
    times = {}
    try:
        for cpu in sorted(cpus):
            os.sched_setaffinity(0, {cpu})
            best = float("inf")
            for _ in range(3):
                started = time.thread_time()
                sum(range(20000))
                best = min(best, time.thread_time() - started)
            times[cpu] = best
    finally:
        os.sched_setaffinity(0, mine)
    return set(sorted(times, key=times.get)[:count])


def pin(pid, cpus):
    """Every thread of the process to these CPUs (threads made later take
    their maker's)."""
    for task in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError):
            os.sched_setaffinity(int(task), cpus)


def sleep_until(moment):
    time.sleep(max(0.0, moment - time.monotonic()))


# --------------------------------------------------------------- servers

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
        self.names = {}  # kept: the report comes once the server is gone

    def look(self):
        seen = threads_of(self.pid)
        for tid in seen.keys() - self.names.keys():
            self.names[tid] = thread_name(self.pid, tid)
        return seen

    def read(self):
        self.proxy.read_attribute(self.attribute)

    def find_request_threads(self, count=300):
        """omniORB's pollers, which wait in poll, and the thread that serves
        this client's connection, which wakes for each read."""
        before = self.look()
        for _ in range(count):
            self.read()
        used = spent(before, self.look())
        time.sleep(0.01)
        self.pollers = {tid for tid, call in waiting_in(self.pid).items() if call == POLL}
        self.requests = {tid for tid, (_, woke, _) in used.items() if woke >= count / 2 and tid not in self.pollers}

    @contextlib.contextmanager
    def subscribed(self):
        """A subscriber of this client's for a while. No heartbeat of a
        server without a database reaches its clients in this Tango, so that
        a subscription ends in a timeout after some 10 s: each measurement
        subscribes anew."""
        self.subscriber = heard = Subscriber(self.proxy, self.attribute)
        try:
            yield heard
        finally:
            self.subscriber = None
            heard.close()
            if heard.errors:
                print(f"{self.name}: {heard.errors} of its events were errors", file=sys.stderr)

    def events(self):
        return self.subscriber.events if self.subscriber else 0

    def roles(self, used):
        """CPU (ns), voluntary and forced switches per role, and all."""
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
    """pelta-tango under a chain of its own, its stage/1 moved; `server_options`
    after its own (audit_cost.py's --audit)."""

    def __init__(self, name, vchain, server, folder, environment, server_options=()):
        self.trace = os.path.join(folder, f"{name}.tsv")
        chain, address = pelta_vchain.start_server(
            [server, "--stages", "3", "--port", "0", "--files", os.path.join(folder, "positions"), *server_options],
            *CHAIN,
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

    def start_move(self):
        self.follower.new_pieces()
        self.proxy.write_attribute(self.setting, self.target)
        self.target += 1

    def move_over(self):
        """Once the trace shows the position answered, or with a subscriber
        once its events say the position was reached and the stage is ON."""
        target, heard = self.target - 1, self.subscriber
        if heard:
            return heard.wait(lambda: heard.value == target and heard.state == tango.DevState.ON
                              and heard.quality == tango.AttrQuality.ATTR_VALID)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            if any(not piece.to_chain and piece.data[1] == RETURN_POSITION for piece in self.follower.new_pieces()):
                return True
            time.sleep(0.0005)
        return False

    def write_all(self, count):
        """Every write at once: the moves then run back to back."""
        self.follower.new_pieces()
        for _ in range(count):
            self.proxy.write_attribute(self.setting, self.target)
            self.target += 1

    def all_moved(self, count, find_worker=False):
        """The pace of the moves just written, from the trace (first Move
        Absolute to last); the worker found on the way, if asked."""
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
        if answered < count:
            raise SystemExit(f"{self.name}: {answered} of {count} moves were answered")
        time.sleep(0.05)  # what the server does after the last reply
        return (len(moves) - 1) / ((moves[-1] - moves[0]) or 1e-9)

    def find_event_thread(self, count=10):
        """Of the threads that are not the worker, Tango's request thread,
        omniORB's or ZMQ's, the one whose wakes rise most once somebody
        listens."""
        before = self.look()
        paced_ticks(count, self, None)
        alone = spent(before, self.look())
        with self.subscribed():
            paced_ticks(1, self, None)
            before = self.look()
            paced_ticks(count, self, None)
            heard = spent(before, self.look())
        rise = {tid: counts[1] - alone.get(tid, (0, 0, 0))[1] for tid, counts in heard.items()
                if tid != self.worker and tid not in self.requests | self.pollers
                and not self.names.get(tid, "").startswith("ZMQbg")}
        found = max(rise, key=rise.get, default=None)
        self.event_thread = found if found is not None and rise[found] >= count / 2 else None


class Bare(Server):
    """The bare Tango server, its device bench/bare/1."""

    def __init__(self, name, program, environment, pushes=0):
        command = [program, "--pushes", str(pushes), "--outcome-after", str(round(OUTCOME_AFTER * 1e3))]
        process = subprocess.Popen(command, stdout=subprocess.PIPE,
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

    def write(self):
        """A write, and with a subscriber its pushes, both bursts, all heard."""
        heard = self.subscriber
        expected = heard.events + self.pushes if heard else 0
        self.proxy.write_attribute(self.setting, self.target)
        self.target += 1
        return not heard or heard.wait(lambda: heard.events >= expected)

    def write_all(self, count):
        for _ in range(count):
            self.write()

    def find_event_thread(self, count=10):
        """The thread of its own that pushes a write's outcome: of those that
        are not Tango's request thread, omniORB's or ZMQ's, the one that
        wakes most while subscribed writes go on."""
        with self.subscribed():
            self.write()
            before = self.look()
            self.write_all(count)
            used = spent(before, self.look())
        woke = {tid: counts[1] for tid, counts in used.items()
                if tid not in self.requests | self.pollers and not self.names.get(tid, "").startswith("ZMQbg")}
        found = max(woke, key=woke.get, default=None)
        self.event_thread = found if found is not None and woke[found] >= count / 2 else None


class LineFloor:
    """MOVE_FLOOR's moves under a chain of its own, made on cue beside a
    measurement, PACE apart or (pace 0) back to back: its CPU, sleeps and
    pace per move, and with `told` the CPU of the thread that it wakes."""

    def __init__(self, vchain, program, folder, name, count, cpus, exchanges, pace, told=False):
        self.name, self.count = name, count
        self.trace = os.path.join(folder, f"floor-{name}.tsv")
        command = [program, "--exchanges", str(exchanges), "--pace", f"{pace * 1e3:g}"]
        command += ["--tell"] if told else []
        command += ["1", str(count)]
        if cpus:
            command = ["taskset", "-c", ",".join(map(str, sorted(cpus)))] + command
        self.run = pelta_vchain.start(command, *CHAIN, trace=self.trace, vchain=vchain, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      preexec_fn=ends_with_this_process)

    def ready(self):
        """Once its chain is up and it has warmed up: it then waits for its cue."""
        if self.run.stdout.readline().strip() != "ready":
            self.result()  # says why
            raise SystemExit(f"move_floor ({self.name}): it never said it was ready")

    def go(self):
        self.run.stdin.write("go\n")
        self.run.stdin.flush()

    def abandon(self):
        """A measurement that failed: its floor ends without its cue."""
        with contextlib.suppress(OSError):
            self.run.stdin.close()  # no cue: it ends
        try:
            self.run.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.run.kill()
            self.run.wait()

    def result(self):
        output, errors = self.run.communicate(timeout=self.count * 0.1 + 30)
        if self.run.returncode != 0:
            raise SystemExit(f"move_floor ({self.name}): {errors.strip()}")
        moves = [piece.seconds for piece in pelta_vchain.sent_pieces(self.trace) if piece.data[1] == MOVE_ABSOLUTE]
        moves = moves[-self.count:]  # the warm-up's went first
        os.remove(self.trace)
        measured = json.loads(output)
        return {"cpu": measured["cpu_s"] * 1e9, "sleeps": measured["sleeps"], "told": measured["told_cpu_s"] * 1e9,
                "pace": (len(moves) - 1) / (moves[-1] - moves[0])}


# ------------------------------------------------------------ measurements

def paced_ticks(count, pelta, bare):
    """A move at a time, PACE apart, each once the last is over; the bare
    write BARE_AFTER into each move, while the worker waits on the line."""
    due = time.monotonic()
    for _ in range(count):
        pelta.start_move()
        if bare:
            sleep_until(due + BARE_AFTER)
            if not bare.write():
                raise SystemExit(f"{bare.name}: a write's pushes were not all heard")
        if not pelta.move_over():
            raise SystemExit(f"{pelta.name}: the move to {pelta.target - 1} was never seen to end")
        due += PACE
        sleep_until(due)  # what the last request set off ends in this time too


def side_by_side(pelta, bare, floors, measure):
    """What `measure` costs pelta-tango and the bare server, with the line
    floors' moves starting with it and running beside it."""
    try:
        for floor in floors.values():
            floor.ready()
        pelta_events, bare_events = pelta.events(), bare.events()
        pelta_before, bare_before = pelta.look(), bare.look()
        for floor in floors.values():
            floor.go()
        extra = measure()
        pelta_used, bare_used = spent(pelta_before, pelta.look()), spent(bare_before, bare.look())
    except BaseException:
        for floor in floors.values():
            floor.abandon()
        raise
    return {"floors": {name: floor.result() for name, floor in floors.items()}, "pelta": pelta_used,
            "bare": bare_used, "extra": extra, "events": pelta.events() - pelta_events,
            "bare events": bare.events() - bare_events}


def paced(pelta, bare, line_floors, count, subscribed):
    if not subscribed:
        return side_by_side(pelta, bare, line_floors(PACE), lambda: paced_ticks(count, pelta, bare))
    with pelta.subscribed(), bare.subscribed():
        paced_ticks(1, pelta, bare)  # the first push after a subscription may be handed over twice
        return side_by_side(pelta, bare, line_floors(PACE, told=True), lambda: paced_ticks(count, pelta, bare))


def back_to_back(pelta, bare, line_floors, count):
    def measure():
        pelta.write_all(count)
        bare.write_all(count)  # while the worker waits on the line
        return pelta.all_moved(count)

    return side_by_side(pelta, bare, line_floors(0), measure)


def reads(pelta, bare, count):
    """Reads from one loop, each server's in turn."""
    pelta_before, bare_before = pelta.look(), bare.look()
    for _ in range(count):
        pelta.read()
        bare.read()
    return {"pelta": spent(pelta_before, pelta.look()), "bare": spent(bare_before, bare.look())}


# --------------------------------------------------------------- rounds

ROLES = {"worker": "worker (the line)", "event thread": "event thread", "requests": "Tango's request thread",
         "pollers": "omniORB's pollers", "ZMQ I/O": "ZMQ's I/O thread", "other": "the other threads"}
KINDS = {"quiet": "move, nobody subscribed", "heard": "move, one subscriber", "busy": "moves back to back"}
SHORT_KINDS = {"quiet": "no subscriber", "heard": "one subscriber", "busy": "back to back"}


def main():
    faulthandler.enable()  # where a Tango client library fails, it says where
    parser = argparse.ArgumentParser()
    parser.add_argument("vchain")
    parser.add_argument("server")
    parser.add_argument("move_floor")
    parser.add_argument("bare_server")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--moves", type=int, default=60, help="moves per kind and round")
    parser.add_argument("--reads", type=int, default=2000, help="reads per server and round")
    options = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="pelta-bench-")
    environment = dict(os.environ, ORBunixTransportDirectory=folder)
    servers = []
    try:
        # Two of each: one that nobody ever listens to, one subscribed to now
        # and then (Tango keeps a subscription's pushes going for minutes).
        quiet = Pelta("pelta-tango", options.vchain, options.server, folder, environment)
        servers.append(quiet)
        heard = Pelta("pelta-tango, subscribed", options.vchain, options.server, folder, environment)
        servers.append(heard)
        bare = Bare("bare server", options.bare_server, environment)
        servers.append(bare)

        # Warming up, the threads found on the way.
        for server in (quiet, heard, bare):
            server.find_request_threads()
        for server in (quiet, heard):
            server.write_all(20)
            server.all_moved(20, find_worker=True)
        paced_ticks(10, quiet, bare)
        heard.find_event_thread()
        with heard.subscribed():
            paced_ticks(1, heard, None)
            events = heard.events()
            paced_ticks(20, heard, None)
            pushes = max(1, round((heard.events() - events) / 20))
        bare_heard = Bare("bare server, subscribed", options.bare_server, environment, pushes)
        servers.append(bare_heard)
        bare_heard.find_request_threads()
        bare_heard.find_event_thread()
        with heard.subscribed(), bare_heard.subscribed():
            paced_ticks(10, heard, bare_heard)

        count = options.moves
        measured_on = None

        def line_floors(pace, told=False):
            """One exchange a move and two, paced as the server's moves are;
            with `told`, two that wake a thread of their own for each move's end."""
            floors = {}
            try:
                for name, exchanges in FLOORS.items():
                    floors[name] = LineFloor(options.vchain, options.move_floor, folder, name, count, measured_on,
                                             exchanges, pace)
                if told:
                    floors["told"] = LineFloor(options.vchain, options.move_floor, folder, "told", count,
                                               measured_on, 2, pace, told=True)
            except BaseException:
                for floor in floors.values():
                    floor.abandon()
                raise
            return floors

        kinds = {
            "quiet": lambda: paced(quiet, bare, line_floors, count, subscribed=False),
            "heard": lambda: paced(heard, bare_heard, line_floors, count, subscribed=True),
            "busy": lambda: back_to_back(quiet, bare, line_floors, count),
            "reads": lambda: reads(quiet, bare, options.reads),
        }
        names = list(kinds)
        rounds = []
        cpus = os.sched_getaffinity(0)
        for number in range(options.rounds):
            # What is measured runs on the CPUs that are fastest now, enough
            # for a server's threads to run at once; the client and the
            # chains on the others.
            if len(cpus) > 1:
                measured_on = fastest_cpus(cpus, min(MEASURED_CPUS, len(cpus) - 1))
                for pid in [os.getpid()] + [server.process.pid for server in servers if isinstance(server, Pelta)]:
                    pin(pid, cpus - measured_on)
                for server in servers:
                    pin(server.pid, measured_on)
            shift = number % len(names)
            rounds.append({name: kinds[name]() for name in names[shift:] + names[:shift]})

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

    servers_of = {"quiet": (quiet, bare), "heard": (heard, bare_heard), "busy": (quiet, bare)}
    rows = [figures(results, options, servers_of) for results in rounds]
    report(rows, options, pushes)


def figures(results, options, servers_of):
    """One round's figures, in ns per move or read, and its ratios."""
    def per(server, used, count):
        return {role: tuple(value / count for value in counts) for role, counts in server.roles(used).items()}

    count = options.moves
    row = {"threads": {}}
    for kind, (pelta, bare) in servers_of.items():
        measured = results[kind]
        ours, floor = per(pelta, measured["pelta"], count), per(bare, measured["bare"], count)
        row["threads"][kind], row["threads"][f"bare {kind}"] = ours, floor
        row[kind] = ours["all"][0]
        # The same without omniORB's pollers on either side: they wake on a
        # timer whatever the requests, at a cost that swings tenfold here.
        polled, bare_polled = (split.get("pollers", (0, 0, 0))[0] for split in (ours, floor))
        for name, line in measured["floors"].items():
            row[f"{kind} line {name}"], row[f"{kind} line {name} sleeps"] = line["cpu"], line["sleeps"]
        for name in FLOORS:
            row[f"{kind} floor {name}"] = row[f"{kind} line {name}"] + floor["all"][0]
            row[f"{kind} ratio {name}"] = row[kind] / row[f"{kind} floor {name}"]
            row[f"{kind} unpolled {name}"] = (row[kind] - polled) / (row[f"{kind} floor {name}"] - bare_polled)
    told = results["heard"]["floors"]["told"]
    row["wake"] = told["cpu"] - row["heard line two"]
    row["woken"] = told["told"]
    row["events"] = results["heard"]["events"] / count
    row["bare events"] = results["heard"]["bare events"] / count
    row["pace"], row["pace floor"] = results["busy"]["extra"], results["busy"]["floors"]["two"]["pace"]
    row["pace ratio"] = row["pace"] / row["pace floor"]
    (quiet, bare) = servers_of["quiet"]
    row["read"] = per(quiet, results["reads"]["pelta"], options.reads)["all"][0]
    row["read floor"] = per(bare, results["reads"]["bare"], options.reads)["all"][0]
    row["read ratio"] = row["read"] / row["read floor"]
    return row


def report(rows, options, pushes):
    us = 1e-3

    def median(key):
        return statistics.median(row[key] for row in rows)

    def by_thread(kind, role, field=0):
        return statistics.median(row["threads"][kind].get(role, (0, 0, 0))[field] for row in rows)

    def spread(key, form, scale=1):
        values = [row[key] * scale for row in rows]
        return f"{form.format(min(values))} to {form.format(max(values))}"

    print(f"\npelta-tango's CPU against floors measured beside it: {options.rounds} rounds of the kinds below, "
          "in an order that shifts by one each round, on")
    print(f"chains of 3 stages at 9600 baud with a {TURNAROUND_MS} ms turnaround; server CPU is all of a server's "
          "threads, from /proc/PID/task/*/schedstat.")
    print(f"Every server and the line floors run on the {MEASURED_CPUS} CPUs that are fastest when the round starts, "
          "this client and the chains on the others:")
    print("a virtual machine's CPUs may differ twofold in speed, and a figure is only worth comparing with one taken "
          "at the same time on CPUs as fast.")
    print("  line floors   move_floor, each under a chain of its own, its moves started with each measurement of moves "
          "and paced as the server's are in it:")
    print("                only the system calls of a move's exchanges (flush, write, ppoll, read each), one exchange a "
          "move (Move Absolute, \"1 ex.\") or")
    print("                two (then Return Current Position, as the server's moves, \"2 ex.\"); its own CPU per move. "
          "Beside the subscribed moves also")
    print("                two exchanges a move that hand each move's end to a thread of their own (a flag under a "
          "mutex and a notify, as the worker")
    print("                wakes the event thread): what that costs beyond the floor of two exchanges is what one "
          "thread's wake a move costs.")
    print("  bare server   bare_server: one device whose DevLong attribute a write stores and a read returns, from "
          "the same client loop as pelta-tango.")
    print(f"  {KINDS['quiet']:24}  {options.moves} moves {PACE * 1e3:.0f} ms apart, each written once the last was "
          "answered (the trace tells); beside each move")
    print(f"{'':28}a bare write, {BARE_AFTER * 1e3:.0f} ms into it. Floors: line floor of moves {PACE * 1e3:.0f} ms "
          "apart + a bare write.")
    print(f"  {KINDS['heard']:24}  the same, this client subscribed to pelta-tango's State and Position and to the "
          "bare server's State and Value; each move")
    print(f"{'':28}written once its events said the last was over. Floors: line floor of moves {PACE * 1e3:.0f} ms "
          f"apart + a bare write that pushes {pushes} change")
    print(f"{'':28}events (as many as a move pushed while warming up) in a move's two bursts: State MOVING and Value "
          "CHANGING from the write's own")
    print(f"{'':28}request, then Value and State ON from a thread of the bare server's own "
          f"{OUTCOME_AFTER * 1e3:.0f} ms later, once its \"move\" is over; each write")
    print(f"{'':28}over once all are heard.")
    print(f"  {KINDS['busy']:24}  {options.moves} Position writes at once, then as many bare writes, each once "
          "the last was answered. Floors: line floor of moves")
    print(f"{'':28}back to back + a bare write.")
    print(f"  {'read':24}  {options.reads} Position reads and as many bare reads, in turn from one loop.")
    print(f"  {'moves per second':24}  pelta-tango's moves back to back against the line floor's of two exchanges "
          "beside them, each from its own chain's trace.\n")

    def cpu_cells(row):
        return "".join(f"|{row[f'{kind} floor one'] * us:7.1f}{row[f'{kind} floor two'] * us:7.1f}{row[kind] * us:7.1f}"
                       f"{row[f'{kind} ratio one']:6.2f}x{row[f'{kind} ratio two']:6.2f}x " for kind in KINDS)

    print("CPU per move: the floors of one and two exchanges a move, pelta-tango's, and its ratios to each")
    print(f"{'':6}" + "".join(f"|{title:^36}" for title in KINDS.values()))
    print(f"{'round':6}" + f"|{'1 ex.':>7}{'2 ex.':>7}{'pelta':>7}{'/1 ex.':>7}{'/2 ex.':>7} " * 3)
    for number, row in enumerate(rows, 1):
        print(f"{number:<6}{cpu_cells(row)}")
    print("(µs per move)\n")

    print("(a): the ratios without omniORB's pollers on either side, threads that wake on a timer whatever the "
          "requests, at a cost per wake that")
    print("swings tenfold on this host; a read, the pace of moves back to back, the events a subscribed move pushed "
          "and what a wake costs the line floor")
    print(f"{'(a)':6}" + "".join(f"|{title:^15}" for title in SHORT_KINDS.values()) +
          f"|{'read':^21}|{'moves per second':^22}| events |{'a wake':^15}")
    print(f"{'round':6}" + f"|{'/1 ex.':>7}{'/2 ex.':>7} " * 3 +
          f"|{'bare':>5}{'pelta':>6}{'ratio':>9} |{'floor':>6}{'pelta':>6}{'ratio':>9} | a move |{'all':>6}{'woken':>7} ")
    for number, row in enumerate(rows, 1):
        cells = "".join(f"|{row[f'{kind} unpolled one']:6.2f}x{row[f'{kind} unpolled two']:6.2f}x " for kind in KINDS)
        print(f"{number:<6}{cells}|{row['read floor'] * us:5.1f}{row['read'] * us:6.1f}{row['read ratio']:8.3f}x "
              f"|{row['pace floor']:6.2f}{row['pace']:6.2f}{row['pace ratio']:9.3f} |{row['events']:7.2f} "
              f"|{row['wake'] * us:6.1f}{row['woken'] * us:7.1f} ")
    print("(µs per read; moves per second; a wake: µs per move that waking a thread at each move's end added to the "
          "line floor of two exchanges,\nall of it and the woken thread's part)\n")

    print("Medians of the rounds' figures and ratios, and the ratios' range over the rounds (targets in brackets):")
    for kind, target in (("quiet", "  [at most 1.2x]"), ("heard", "  [at most 1.2x]"), ("busy", "")):
        print(f"  CPU per {KINDS[kind]:26}{median(kind) * us:6.1f} µs")
        for name, title, goal in (("two", "floor of two exchanges a move", target),
                                  ("one", "floor of one exchange a move", "")):
            print(f"    {title:32}{median(f'{kind} floor {name}') * us:6.1f} µs: "
                  f"{median(f'{kind} ratio {name}'):.2f}x ({spread(f'{kind} ratio {name}', '{:.2f}')}), "
                  f"(a) {median(f'{kind} unpolled {name}'):.2f}x ({spread(f'{kind} unpolled {name}', '{:.2f}')}){goal}")
    print(f"  {'CPU per Position read':34}{median('read') * us:6.1f} µs, bare  {median('read floor') * us:6.1f} µs: "
          f"{median('read ratio'):.3f}x ({spread('read ratio', '{:.3f}')})  [at most 1.05x]")
    print(f"  {'moves per second':34}{median('pace'):6.2f},    floor {median('pace floor'):6.2f}:    "
          f"{median('pace ratio'):.3f} ({spread('pace ratio', '{:.3f}')})  [at least 0.97]")
    print(f"  {'events pushed per move, subscribed':34}{median('events'):6.2f} ({spread('events', '{:.2f}')}); "
          f"a bare write pushed {median('bare events'):.2f}")
    print(f"  {'wakes per move, subscribed':34}worker {by_thread('heard', 'worker', 1):.2f} (the line floor's "
          f"{median('heard line two sleeps'):.2f}), event thread {by_thread('heard', 'event thread', 1):.2f}, "
          f"ZMQ's I/O thread {by_thread('heard', 'ZMQ I/O', 1):.2f} (a bare write's "
          f"{by_thread('bare heard', 'ZMQ I/O', 1):.2f}); nobody subscribed: event thread "
          f"{by_thread('quiet', 'event thread', 1):.2f}")
    print(f"  {'the wake for an outcome':34}event thread {by_thread('heard', 'event thread') * us:.1f} µs a "
          f"subscribed move in {by_thread('heard', 'event thread', 1):.2f} wakes, pushing its outcome (the bare "
          f"server's outcome thread {by_thread('bare heard', 'event thread') * us:.1f} µs);")
    print(f"{'':36}worker {(by_thread('heard', 'worker') - by_thread('quiet', 'worker')) * us:+.1f} µs a move "
          "subscribed against nobody subscribed;")
    print(f"{'':36}the line floor's: {median('wake') * us:.1f} µs a move ({spread('wake', '{:.1f}', us)}), "
          f"{median('woken') * us:.1f} µs of it in the woken thread")
    print("\nWhere a move's CPU goes: µs per move by thread (medians), and the thread's sleeps per move in brackets;")
    print("beside each, the floor's: the line floor's of two exchanges for the worker, a bare write's for Tango's "
          "threads.")
    print(f"  {'':25}" + "".join(f"{title:^31}" for title in KINDS.values()))
    print(f"  {'':25}" + f"{'pelta':>12}{'floor':>16}   " * 3)
    for role, name in ROLES.items():
        cells = ""
        for kind in KINDS:
            ours = f"{by_thread(kind, role) * us:6.1f} [{by_thread(kind, role, 1):4.2f}]"
            if role == "worker":
                floor = f"{median(f'{kind} line two') * us:9.1f} [{median(f'{kind} line two sleeps'):4.2f}]"
            else:
                floor = f"{by_thread(f'bare {kind}', role) * us:9.1f} [{by_thread(f'bare {kind}', role, 1):4.2f}]"
            cells += f"{ours:>15}{floor}   "
        print(f"  {name:25}{cells}")
    cells = "".join(f"{'':15}{median(f'{kind} line one') * us:9.1f} [{median(f'{kind} line one sleeps'):4.2f}]   "
                    for kind in KINDS)
    print(f"  {'line floor, one exchange':25}{cells}")
    print(f"  (pelta-tango's worker was preempted {by_thread('quiet', 'worker', 2):.2f}, "
          f"{by_thread('heard', 'worker', 2):.2f} and {by_thread('busy', 'worker', 2):.2f} times per move)")


if __name__ == "__main__":
    sys.exit(main())
