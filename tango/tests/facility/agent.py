"""A Tango client on one host of the beamline network, driven by the test.

Runs inside a host's namespaces (TANGO_HOST names the database host), reads
one JSON request a line on standard input and answers each with one JSON
line on standard output. Each request is a PyTango call on a device proxy or
on the database, made as any client of that host would make it; a DevFailed
comes back as its first error's reason and description, so that the test
sees exactly what Tango said.

    {"device": "pelta/stage/1", "call": "write_attribute", "args": ["Position", 5]}
    {"database": "put_device_property", "args": ["pelta/chain/1", {"Stages": ["3"]}]}
    {"subscribe": "pelta/stage/1", "attribute": "Position", "kind": "change"}  -> its number
    {"events": 0}                                  -> what that subscription got, with times
    {"probe": "pelta/stage/1", "seconds": 12}      -> reads for that long: when each began, ended, and how
    {"ior": "pelta/stage/1"}                       -> what the database publishes for the device
    {"load": {...}}                                -> a bounded loop of reads and moves (load())
"""

import json
import random
import sys
import threading
import time

import numpy
import tango

proxies = {}
subscriptions = []


def plain(value):
    """A PyTango result as JSON."""
    if isinstance(value, tango.DeviceAttribute):
        return {"value": plain(value.value), "quality": str(value.quality), "time": value.time.totime()}
    if hasattr(type(value), "names"):  # PyTango's enumerations (DevState, AttrQuality ...) are ints
        return str(value)
    if isinstance(value, numpy.ndarray):
        return value.tolist()
    if isinstance(value, numpy.generic):
        return value.item()
    if isinstance(value, (list, tuple, tango.StdStringVector)):
        return [plain(item) for item in value]
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)  # anything else PyTango gives: its text


def failure(error):
    first = error.args[0]
    return {"failed": {"reason": first.reason, "desc": first.desc, "origin": first.origin,
                       "reasons": [item.reason for item in error.args]}}


def proxy(name):
    if name not in proxies:
        proxies[name] = tango.DeviceProxy(name)
    return proxies[name]


def database_call(method, args):
    database = tango.Database()
    if method == "add_server":  # (server, [(class, device), ...])
        server, devices = args
        infos = []
        for klass, name in devices:
            info = tango.DbDevInfo()
            info.name, info._class, info.server = name, klass, server
            infos.append(info)
        return database.add_server(server, infos)
    if method == "put_server_info":  # ({name, host, mode, level})
        info = tango.DbServerInfo()
        for key, value in args[0].items():
            setattr(info, key, value)
        return database.put_server_info(info)
    return getattr(database, method)(*args)


class Subscription:
    def __init__(self, device, attribute, kind):
        self.lock = threading.Lock()
        self.got = []
        kinds = {"change": tango.EventType.CHANGE_EVENT, "archive": tango.EventType.ARCHIVE_EVENT}
        self.proxy = tango.DeviceProxy(device)  # a proxy of its own: calls on the others never wait for it
        self.number = self.proxy.subscribe_event(attribute, kinds[kind], self.push)

    def push(self, event):
        at = time.time()
        if event.err:
            entry = {"at": at, "error": event.errors[0].reason}
        else:
            entry = {"at": at, "value": plain(event.attr_value.value), "quality": str(event.attr_value.quality)}
        with self.lock:
            self.got.append(entry)

    def seen(self):
        with self.lock:
            return list(self.got)


def load(plan):
    """Reads (and, with "moves", moves) for plan["seconds"], from plan["clients"]
    threads, each on proxies of its own.

    A move writes a value that names its client and its turn, so that the
    test finds each one on the wire; each read's value and latency is kept."""
    deadline = time.monotonic() + plan["seconds"]
    stages = plan["stages"]
    results = []
    lock = threading.Lock()

    def client(number):
        mine = {stage: tango.DeviceProxy(stage) for stage in stages}
        chooser = random.Random(plan["seed"] * 1000 + number)
        reads, moves, failures = [], [], []
        turn = 0
        next_move = time.monotonic() + chooser.uniform(0, plan.get("move_every", 1))
        while time.monotonic() < deadline and turn < plan["most"]:
            turn += 1
            stage = chooser.choice(stages)
            try:
                if plan.get("moves") and time.monotonic() >= next_move:
                    target = plan["base"] + number * 100000 + turn
                    mine[stage].write_attribute("Position", target)
                    moves.append([stage, target])
                    next_move += plan["move_every"]
                else:
                    began = time.perf_counter()
                    value = mine[stage].read_attribute("Position").value
                    reads.append([stage, value, time.perf_counter() - began])
            except tango.DevFailed as error:
                failures.append([stage, error.args[0].reason])
            time.sleep(plan.get("pause", 0.005))
        with lock:
            results.append({"client": number, "reads": reads, "moves": moves, "failures": failures})

    threads = [threading.Thread(target=client, args=(number,)) for number in range(plan["clients"])]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def probe(device, seconds, every):
    """Reads Position over and over for `seconds` (each read as long as
    Tango's timeout lets it take): when each began and ended, and how."""
    target = proxy(device)
    outcomes = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        began = time.time()
        try:
            target.read_attribute("Position")
            outcomes.append({"began": began, "ended": time.time(), "ok": True})
        except tango.DevFailed as error:
            outcomes.append({"began": began, "ended": time.time(), "ok": False,
                             "reasons": [item.reason for item in error.args],
                             "desc": error.args[0].desc})
        time.sleep(every)
    return outcomes


def answer(request):
    if "device" in request:
        target = proxy(request["device"])
        return plain(getattr(target, request["call"])(*request.get("args", [])))
    if "database" in request:
        return plain(database_call(request["database"], request.get("args", [])))
    if "subscribe" in request:
        subscriptions.append(Subscription(request["subscribe"], request["attribute"], request["kind"]))
        return len(subscriptions) - 1
    if "events" in request:
        return subscriptions[request["events"]].seen()
    if "load" in request:
        return load(request["load"])
    if "probe" in request:
        return probe(request["probe"], request["seconds"], request.get("every", 0.2))
    if "ior" in request:  # what the database publishes for the device
        return tango.Database().import_device(request["ior"]).ior
    raise ValueError(f"no such request: {request}")


def main():
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        try:
            reply = {"result": answer(request)}
        except tango.DevFailed as error:
            reply = failure(error)
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
