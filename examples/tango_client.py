"""A short Tango client for pelta-tango: the devices' states, a move that
reports by events, and the chain's positions saved to a file.

    python3 examples/tango_client.py PORT      (tools/tango-demo starts the server)
"""

import sys
import time

import tango  # type: ignore[import]  # PyTango ships no type information


def device(port, name):
    return tango.DeviceProxy(f"tango://127.0.0.1:{port}/pelta/{name}#dbase=no")


def wait_until_on(proxy, seconds=15):
    deadline = time.monotonic() + seconds
    while proxy.state() != tango.DevState.ON and time.monotonic() < deadline:
        time.sleep(0.02)
    return proxy.state()


def main():
    port = int(sys.argv[1])
    chain = device(port, "chain/1")
    stages = [device(port, f"stage/{n}") for n in range(1, chain.read_attribute("StageCount").value + 1)]
    for stage in stages:
        stage.command_inout("Refresh")
    for stage in stages:
        wait_until_on(stage)
        print(f"{stage.name()}: {stage.state()}, at {stage.read_attribute('Position').value}")

    seen = []
    first = stages[0]
    subscription = first.subscribe_event("State", tango.EventType.CHANGE_EVENT,
                                         lambda event: seen.append(str(event.attr_value.value))
                                         if not event.err else None)
    first.write_attribute("Position", 1500)
    print(f"{first.name()}: Position written, state {first.state()} at once")
    print(f"{first.name()}: {wait_until_on(first)}, at {first.read_attribute('Position').value}")
    time.sleep(0.2)  # the last event may still be on its way
    first.unsubscribe_event(subscription)
    changes = [state for at, state in enumerate(seen) if at == 0 or seen[at - 1] != state]
    print(f"State events seen: {' -> '.join(changes)}")

    chain.command_inout("SavePositions", "demo.txt")
    print(f"{chain.name()}: {wait_until_on(chain)}, {chain.status()}")


if __name__ == "__main__":
    main()
