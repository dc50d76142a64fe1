"""tools/tango-demo's run: pelta-tango on a virtual chain of three stages (no
database, on 127.0.0.1 only), examples/tango_client.py against it, the
positions it saved, and the server stopped again.

    tango_demo.py --vchain VCHAIN --server SERVER
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import pelta_vchain

CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "tango_client.py")


def parse():
    parser = argparse.ArgumentParser(description="pelta-tango on a virtual chain, and a short PyTango client.")
    parser.add_argument("--vchain", required=True)
    parser.add_argument("--server", required=True)
    return parser.parse_args()


def main():
    arguments = parse()
    scratch = tempfile.mkdtemp()  # omniORB's sockets and the saved positions
    try:
        try:
            chain, address = pelta_vchain.start_server(
                [arguments.server, "--stages", "3", "--port", "0", "--files", os.path.join(scratch, "positions")],
                "--stages", "3", "--position", "2=-250", "--position", "3=40",
                vchain=arguments.vchain, env=dict(os.environ, ORBunixTransportDirectory=scratch))
        except pelta_vchain.NotReady as not_ready:
            print(f"pelta-tango: {not_ready}", file=sys.stderr)
            return 1
        try:
            print(f"pelta-tango serves the chain on {address.host}:{address.port}", flush=True)
            client = subprocess.run([sys.executable, CLIENT, str(address.port)])
            if client.returncode != 0:
                return client.returncode
            with open(os.path.join(scratch, "positions", "demo.txt")) as saved:
                print("saved: " + saved.read().replace("\n", " "))
            return 0
        finally:
            pelta_vchain.ensure_stopped(chain)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
