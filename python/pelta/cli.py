"""``python3 -m pelta``: the chain from a shell, for a technician at the rack.

    python3 -m pelta [--device PATH | --tango DEVICE] [--timeout SECONDS] COMMAND ...

    status [N]           every stage's position (N stages; else the server's
                         count, or here every stage until one does not answer)
    move S TARGET        moves stage S to TARGET (user units) and prints where it is
    home S               homes stage S and prints where it is
    save FILE N          saves the positions of stages 1 to N to FILE
    recall FILE N        moves stages 1 to N to the positions FILE holds

Exit status: 0 done, 1 the chain or a stage failed (the reason on standard
error), 2 a command line that is no command, 130 interrupted.
"""

import argparse
import sys
from typing import List, Optional, Sequence

from . import _line
from .errors import Error, NoReply
from .faces import ChainFace, Stage
from .local import DEFAULT_DEVICE, Chain


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python3 -m pelta", description="The chain of stages from a shell.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--device", default=DEFAULT_DEVICE, help=f"the serial port (default {DEFAULT_DEVICE})")
    where.add_argument("--tango", metavar="DEVICE", help="a pelta-tango chain device, such as pelta/chain/1")
    parser.add_argument("--timeout", type=float, default=10.0, help="how long a stage is given to answer, in seconds")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    status = commands.add_parser("status", help="every stage's position")
    status.add_argument("stages", type=int, nargs="?", help="how many stages (default: all that answer)")
    move = commands.add_parser("move", help="moves a stage")
    move.add_argument("stage", type=int)
    move.add_argument("target", type=float)
    home = commands.add_parser("home", help="homes a stage")
    home.add_argument("stage", type=int)
    for name, does in (("save", "saves the stages' positions to a file"),
                       ("recall", "moves the stages to a file's positions")):
        use = commands.add_parser(name, help=does)
        use.add_argument("file")
        use.add_argument("stages", type=int)
    return parser


def _open(arguments: argparse.Namespace) -> ChainFace:
    if arguments.tango:
        from .tango import TangoChain

        return TangoChain(arguments.tango, timeout=max(arguments.timeout * 2, 20.0))
    return Chain(arguments.device, timeout=arguments.timeout)


def _shown(stage: Stage, position: float) -> str:
    unit = f" {stage.unit}" if stage.unit else ""
    return f"stage {stage.number}: {position:g}{unit}"


def _status(chain: ChainFace, stages: Optional[int]) -> int:
    count = stages if stages is not None else getattr(chain, "stage_count", None)  # else until one is silent
    failed = 0
    for number in range(1, (count or _line.most_stages) + 1):
        stage = chain.stage(number)
        try:
            steps = stage.steps
        except NoReply:
            if count is None:
                break  # the end of the chain
            print(f"stage {number}: no reply", flush=True)
            failed += 1
            continue
        print(f"{_shown(stage, stage._user(steps))} (step {steps})", flush=True)
    return 1 if failed else 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs one command; returns the exit status."""
    arguments = _parser().parse_args(argv)
    try:
        with _open(arguments) as chain:
            if arguments.command == "status":
                return _status(chain, arguments.stages)
            if arguments.command == "move":
                stage = chain.stage(arguments.stage)
                print(_shown(stage, stage.move_to(arguments.target)))
            elif arguments.command == "home":
                stage = chain.stage(arguments.stage)
                print(_shown(stage, stage.home()))
            elif arguments.command == "save":
                saved = chain.save(arguments.file, arguments.stages)
                print(f"saved {len(saved)} positions to {arguments.file}: " +
                      ", ".join(f"stage {number} at step {steps}" for number, steps in saved.items()))
            elif arguments.command == "recall":
                done = chain.recall(arguments.file, arguments.stages)
                print(f"recalled {arguments.file}: " +
                      ", ".join(f"stage {number} at step {steps}" for number, steps in done.items()))
    except (Error, ValueError) as failure:
        path = getattr(failure, "path", None)
        named = f"{path}: " if path and path not in str(failure) else ""
        print(f"pelta: {named}{failure}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("pelta: interrupted", file=sys.stderr)
        return 130
    return 0


def run(argv: Optional[List[str]] = None) -> None:
    sys.exit(main(argv))
