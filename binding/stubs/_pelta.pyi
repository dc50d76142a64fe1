"""The stage library: a chain of motorised stages on one RS-232 port."""

import os
from typing import Union

_FileName = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

def configure() -> int:
    """Opens and sets up the port: 1, or -1 when it cannot be opened."""
def restart() -> int:
    """Resets every stage and waits 2 s: 1."""
def renumber() -> int:
    """Renumbers the chain 1, 2, 3, ..., waits 2 s and counts the stages."""
def index_position(filename: _FileName, stage_count: int, /) -> int:
    """Sets each stage's current position to its line of the file: 1, or -1."""
def save_position(filename: _FileName, stage_count: int, /) -> int:
    """Writes the positions of stages 1 to stage_count to the file: 1, or -1."""
def recall_position(filename: _FileName, stage_count: int, /) -> int:
    """Moves each stage to the position on its line of the file: 1, or -1."""
def set_position(stage: int, position: int, /) -> int:
    """Overwrites a stage's current-position register: 1, or -1."""
def command(stage: int, command_number: int, data: int, /) -> int:
    """Sends any command and prints the reply: 1, or -1."""
def home(stage: int, /) -> int:
    """Homes a stage (0: all of them): 1."""
def absolute_position(stage: int, /) -> int:
    """Asks a stage where it is: the position, or -1."""
def move_absolute(stage: int, position: int, /) -> int:
    """Moves a stage to a position: 1, or -1."""
def move_relative(stage: int, distance: int, /) -> int:
    """Moves a stage by a distance: 1, or -1."""

class _GlobalVariables:
    fd: int
    old_termios: str

cvar: _GlobalVariables
