"""What Starter runs as `pelta-tango INSTANCE` on the host beamline: the
real server on a virtual chain, each start with a trace of its own.

The stages keep their positions when their server stops, as real ones do:
each chain starts where the last trace left its stages. Starter finds this
program (through a one-line script named pelta-tango) in its StartDsPath.

PELTA_VCHAIN, PELTA_TANGO: the programs; PELTA_RUNS: the folder of the
traces (run-1.tsv, run-2.tsv ...); PELTA_STAGES: the chain's length.
"""

import os
import sys

from pelta_vchain.trace import read_trace

RETURN_POSITION, MOVE_ABSOLUTE = 0x3C, 0x14


def last_positions(trace):
    """Each stage's position as its last reply in the trace said."""
    positions = {}
    for piece in read_trace(trace):
        reply = piece.data
        if not piece.to_chain and len(reply) == 6 and reply[1] in (RETURN_POSITION, MOVE_ABSOLUTE):
            positions[reply[0]] = int.from_bytes(reply[2:], "little", signed=True)
    return positions


def main():
    runs = os.environ["PELTA_RUNS"]
    done = sorted((name for name in os.listdir(runs) if name.startswith("run-")),
                  key=lambda name: int(name[4:-4]))
    positions = last_positions(os.path.join(runs, done[-1])) if done else {}
    trace = os.path.join(runs, f"run-{len(done) + 1}.tsv")
    stages = os.environ["PELTA_STAGES"]
    command = [os.environ["PELTA_VCHAIN"], "--stages", stages, "--trace", trace]
    for stage, position in sorted(positions.items()):
        command += ["--position", f"{stage}={position}"]
    # The instance name first: Starter knows its servers as running by
    # /proc/PID/cmdline, program name and then instance.
    command += ["--", os.environ["PELTA_TANGO"], *sys.argv[1:]]
    os.execv(command[0], command)


if __name__ == "__main__":
    main()
