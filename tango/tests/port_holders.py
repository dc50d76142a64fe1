"""Run under one virtual chain: a first holder of the port (a server, or a
script of the module), then a second program on the same port, and what the
second one did, as JSON on standard output. Every program started here is
ended here, by its PID.

    port_holders.py server-then-server SERVER FOLDER
    port_holders.py server-then-script SERVER FOLDER
    port_holders.py script-then-server SERVER FOLDER
    port_holders.py child-of-script-then-server SERVER FOLDER
        (the script's port descriptor goes on in a child it started, once the script ended)
"""

import json
import os
import select
import signal
import subprocess
import sys

# Holds the port as a script does, says so, and keeps it until its input closes.
HOLDING_SCRIPT = "import _pelta, sys; print('configured', _pelta.configure(), flush=True); sys.stdin.read()"
CONFIGURING_SCRIPT = "import _pelta; print('configured', _pelta.configure(), flush=True)"
# Configures, leaves a child that inherits the port's descriptor, says the child's pid and ends.
LEAVING_A_CHILD = ("import _pelta, subprocess; print('configured', _pelta.configure(), flush=True); "
                   "child = subprocess.Popen(['sleep', '60'], close_fds=False, stdin=subprocess.DEVNULL); "
                   "print(child.pid, flush=True)")


def server(program, folder):
    return [program, "--stages", "3", "--port", "0", "--files", folder]


def first_line(process, seconds=20):
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    return process.stdout.readline().strip() if ready else ""


def second(argv):
    """The second program, run to its end (bounded): its exit code and what it said."""
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        return {"code": done.returncode, "stdout": done.stdout, "stderr": done.stderr}
    except subprocess.TimeoutExpired as late:
        return {"code": None, "stdout": str(late.stdout), "stderr": str(late.stderr)}


def main():
    how, program, folder = sys.argv[1:4]
    if how.startswith("server-then"):
        holder = subprocess.Popen(server(program, folder), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
    elif how.startswith("child-of-script"):
        script = subprocess.Popen([sys.executable, "-c", LEAVING_A_CHILD], stdout=subprocess.PIPE, text=True)
        said, child = first_line(script), int(first_line(script))
        script.wait(timeout=10)
        try:
            outcome = second(server(program, folder))
        finally:
            os.kill(child, signal.SIGTERM)
        print(json.dumps({"holder": child, "holder_said": said, **outcome}))
        return
    else:
        holder = subprocess.Popen([sys.executable, "-c", HOLDING_SCRIPT], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
    said = first_line(holder)
    try:
        if how.endswith("then-server"):
            outcome = second(server(program, folder))
        else:
            outcome = second([sys.executable, "-c", CONFIGURING_SCRIPT])
    finally:
        if how.startswith("server-then"):
            holder.send_signal(signal.SIGTERM)
        else:
            holder.stdin.close()
        try:
            holder.wait(timeout=10)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()
    print(json.dumps({"holder": holder.pid, "holder_said": said, **outcome}))


if __name__ == "__main__":
    main()
