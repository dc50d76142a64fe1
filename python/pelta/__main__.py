"""python3 -m pelta: see pelta.cli."""

from .cli import run

run()
