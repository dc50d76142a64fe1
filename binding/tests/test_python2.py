"""The module built for Python 2.7, driven by a script that runs under 2.7."""

import os

import pytest
from pelta_vchain import frame


PYTHON2 = os.environ.get("PELTA_PYTHON2")
pytestmark = pytest.mark.skipif(not PYTHON2, reason="this build found no Python 2.7")

SCRIPT = """
import sys, _pelta
print sorted(name for name in vars(_pelta) if not name.startswith('__'))
print _pelta.__doc__, _pelta.home.__doc__
try:
    _pelta.move_absolute(1)
except TypeError as problem:
    print 'TypeError:', problem
cvar = _pelta.cvar
print repr(cvar), str(cvar), type(cvar).__name__
print cvar
try:
    cvar.fd = '7'
except TypeError as problem:
    print 'TypeError:', problem
for call in (lambda: _pelta.move_absolute(1, 2**31), lambda: _pelta.command(1, 2, -2**31 - 1)):
    try:
        call()
    except OverflowError as problem:
        print 'OverflowError:', problem
print sorted(cvar.__dict__), 'fd' in dir(cvar), isinstance(cvar, int)
print _pelta.configure(), type(cvar.fd).__name__, type(_pelta.configure()).__name__
print _pelta.absolute_position(1)
print _pelta.save_position('pos.txt', 2)
print repr(open('pos.txt').read())
"""


def test_the_module_under_python_2_7(chain):
    run = chain(
        SCRIPT, "--stages", 2, "--position", "1=5000", "--position", "2=-1000",
        python=PYTHON2, env={"PYTHONPATH": os.environ["PELTA_PYTHON2_PATH"]},
    )
    names = ["absolute_position", "command", "configure", "cvar", "home", "index_position", "move_absolute",
             "move_relative", "recall_position", "renumber", "restart", "save_position", "set_position"]
    assert run.stdout.splitlines() == [
        repr(names),
        "None None",
        "TypeError: move_absolute() takes exactly 2 arguments (1 given)",
        "<Global variables> <Global variables> swigvarlink",
        "Global variables { fd, old_termios }",
        "",  # the print statement's own newline after the print form's
        "TypeError: C variable 'fd (int)'",
        "OverflowError: signed integer is greater than maximum",
        "OverflowError: signed integer is less than minimum",
        "['fd', 'old_termios'] True False",
        "1 int int",
        "5000",
        "Kestrin positions have been saved to pos.txt.",
        "1",
        repr("5000\n-1000\n"),
    ]
    assert run.sent == [frame(1, 60, 0), frame(1, 60, 0), frame(2, 60, 0)]
