"""The chain's trace (`--trace FILE`): one line per frame, tab-separated:
seconds since the chain started, → (to the stages) or ← (to the host), the
bytes in hex, and what they say. The chain writes each line as it passes,
and the whole trace again in time order when it ends."""

import dataclasses
import os
from typing import List, Union

Path = Union[str, "os.PathLike[str]"]
TO_STAGES = "→"


@dataclasses.dataclass(frozen=True)
class Piece:
    """One line of the trace."""
    seconds: float
    to_chain: bool  # → (to the stages), else ← (to the host)
    data: bytes
    note: str


def parse(line: str) -> Piece:
    """A trace line, with or without its newline."""
    seconds, arrow, data, note = line.rstrip("\n").split("\t")
    return Piece(float(seconds), arrow == TO_STAGES, bytes.fromhex(data), note)


def read_trace(path: Path) -> List[Piece]:
    """Every whole line so far; none before the chain has made the file. A
    line still being written is left for a later read."""
    try:
        with open(path, encoding="utf-8") as trace:
            text = trace.read()
    except FileNotFoundError:
        return []
    return [parse(line) for line in text.split("\n")[:-1]]


def sent_pieces(path: Path) -> List[Piece]:
    """The pieces that went to the stages, in order."""
    return [piece for piece in read_trace(path) if piece.to_chain]


class TraceFollower:
    """The pieces of a growing trace, reading only what is new: for a reader
    that asks often, as a benchmark does, while the chain runs."""

    def __init__(self, path: Path):
        self._file = open(path, "rb")
        self._partial = b""

    def new_pieces(self) -> List[Piece]:
        """The whole lines written since the last call."""
        *lines, self._partial = (self._partial + self._file.read()).split(b"\n")
        return [parse(line.decode("utf-8")) for line in lines]

    def close(self) -> None:
        self._file.close()

    def __enter__(self) -> "TraceFollower":
        return self

    def __exit__(self, *_) -> None:
        self.close()
