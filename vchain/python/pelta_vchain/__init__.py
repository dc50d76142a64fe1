"""The virtual chain of stages from Python: the frame as the wire carries it,
the chain's trace, a command run under a fresh chain, a server under one, and
the chain alone on a pseudo-terminal for a client in this process.

    import sys, pelta_vchain

    done = pelta_vchain.run([sys.executable, "my_script.py"], "--stages", "2", trace="trace.tsv",
                            capture_output=True, text=True)
    assert [piece.data for piece in pelta_vchain.sent_pieces("trace.tsv")] == [pelta_vchain.frame(1, 60, 0)]

The chain's program is $PELTA_VCHAIN, else the installed pelta-vchain.
"""

from .chain import command, program, run, start
from .pty_chain import serve_pty, stop_pty
from .server import Address, NotReady, child_of, ensure_stopped, kill_server, ready_address, start_server, stop_server
from .trace import Piece, TraceFollower, parse, read_trace, sent_pieces
from .waits import wait_for
from .wire import frame

__all__ = [
    "Address", "NotReady", "Piece", "TraceFollower", "child_of", "command", "ensure_stopped", "frame",
    "kill_server", "parse", "program", "read_trace", "ready_address", "run", "sent_pieces", "serve_pty", "start",
    "start_server", "stop_pty", "stop_server", "wait_for",
]
