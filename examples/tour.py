"""A tour of _pelta against a chain of three stages.

Run it with tools/demo, or by hand:
    build/vchain/vchain --stages 3 --range 2=-5000:5000 -- /usr/bin/python3 examples/tour.py
"""

import os
import tempfile

import _pelta


def show(call, result):
    print(f"{call} -> {result}")


show("configure()", _pelta.configure())
print("cvar:", _pelta.cvar, "fd =", _pelta.cvar.fd, "old_termios =", _pelta.cvar.old_termios)

print("\nrenumber() counts the stages, then waits 10 s for the one that is not there...")
show("renumber()", _pelta.renumber())

for stage in (1, 2, 3):
    show(f"home({stage})", _pelta.home(stage))
show("move_absolute(1, 2500)", _pelta.move_absolute(1, 2500))
show("move_relative(2, -400)", _pelta.move_relative(2, -400))
show("set_position(3, 100)", _pelta.set_position(3, 100))
for stage in (1, 2, 3):
    show(f"absolute_position({stage})", _pelta.absolute_position(stage))

with tempfile.TemporaryDirectory() as folder:
    saved = os.path.join(folder, "positions.txt")
    print("\nSave every stage's position, one line per stage:")
    show("save_position(saved, 3)", _pelta.save_position(saved, 3))
    with open(saved) as lines:
        print("the file holds:", lines.read().split())

    print("\nMove the stages elsewhere, then back to the file's positions:")
    for stage in (1, 2, 3):
        _pelta.move_absolute(stage, 1000 * stage)
    print("now at:", [_pelta.absolute_position(stage) for stage in (1, 2, 3)])
    show("recall_position(saved, 3)", _pelta.recall_position(saved, 3))
    print("back at:", [_pelta.absolute_position(stage) for stage in (1, 2, 3)])

print("\nStage 2 only reaches -5000 to 5000:")
show("move_absolute(2, 9000)", _pelta.move_absolute(2, 9000))

print("\nAny command, with the reply printed:")
show("command(3, 60, 0)", _pelta.command(3, 60, 0))

print("\nThere is no stage 4: after 10 s without a reply...")
show("absolute_position(4)", _pelta.absolute_position(4))
