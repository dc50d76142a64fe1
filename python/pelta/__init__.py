"""pelta: a chain of motorised stages on one serial port, from Python.

A chain on this machine's port::

    import pelta

    with pelta.Chain("/dev/ttyS0") as chain:
        stage = chain[1]
        stage.step_per_unit = 400        # steps per mm
        stage.unit = "mm"
        stage.limits = (0.0, 25.0)
        print(stage.move_to(12.5))      # the position the stage reports once there

the same through a ``pelta-tango`` server, from any host::

    chain = pelta.connect("pelta/chain/1")          # through TANGO_HOST
    chain[1].move_to(12.5)

and a virtual chain to try it on, with no hardware::

    with pelta.virtual_chain(stages=3) as chain:
        chain[2].move_to(100)
        print(chain.frames())

Nothing returns -1: what goes wrong raises a :class:`pelta.Error`. Each frame
sent and received is logged at DEBUG on the logger ``pelta``.
"""

from typing import Any

from .errors import (Cancelled, Error, NoReply, NotReached, OutOfLimits, PortBusy, PortError, PositionFileError,
                     PositionUnknown, ReadOnly, Refused)
from .faces import ChainFace, MoveStatus, Reply, Stage
from .local import DEFAULT_DEVICE, Chain, LocalStage
from .virtual import VirtualChain, virtual_chain

__all__ = [
    "Cancelled", "Chain", "ChainFace", "DEFAULT_DEVICE", "Error", "LocalStage", "MoveStatus", "NoReply", "NotReached",
    "OutOfLimits", "PortBusy", "PortError", "PositionFileError", "PositionUnknown", "ReadOnly", "Refused", "Reply",
    "Stage", "VirtualChain", "connect", "virtual_chain",
]


def connect(name: str, *, timeout: float = 20.0) -> Any:
    """The chain that a ``pelta-tango`` server serves as the Tango device
    `name` (``"pelta/chain/1"`` through ``TANGO_HOST``, or
    ``"tango://HOST:PORT/pelta/chain/1#dbase=no"``), with the same methods,
    properties and exceptions as a :class:`pelta.Chain`. PyTango is imported
    here only. `timeout` bounds each wait for an operation's end, in seconds."""
    from .tango import TangoChain

    return TangoChain(name, timeout=timeout)
