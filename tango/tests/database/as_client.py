"""A PyTango client process of its own, for calls that must come from a
client with its own environment (SUPER_TANGO=true: Tango's client library
then skips its own access check). Reads one JSON request a line on standard
input, [device, method, args], and answers each with one JSON line: {"result":
...} or {"failed": reason, "desc": ...}; {"pid": PID} first."""

import json
import os
import sys

import tango


def plain(value):
    if hasattr(type(value), "names"):  # PyTango's enumerations (AccessControlType, DevState ...) are ints
        return str(value)
    if isinstance(value, (list, tuple)) or type(value).__name__ in ("StdStringVector", "ndarray"):
        return [plain(item) for item in value]
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


def main():
    proxies = {}
    print(json.dumps({"pid": os.getpid()}), flush=True)
    for line in sys.stdin:
        device, method, args = json.loads(line)
        try:
            proxy = proxies.setdefault(device, tango.DeviceProxy(device))
            answer = {"result": plain(getattr(proxy, method)(*args))}
        except tango.DevFailed as failure:
            answer = {"failed": failure.args[0].reason, "desc": failure.args[0].desc}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
