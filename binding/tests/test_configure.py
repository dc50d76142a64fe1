"""configure(): opening and setting up the port, and the messages' way out."""

from conftest import DEVICE, needs_root

# Reads the record behind cvar.old_termios as termios.tcgetattr lists one.
RECORD = """
import ctypes, struct, _pelta

def old_termios():
    address = int.from_bytes(bytes.fromhex(_pelta.cvar.old_termios[1:17]), "little")
    raw = ctypes.string_at(address, 60)
    iflag, oflag, cflag, lflag = struct.unpack_from("4I", raw)
    ispeed, ospeed = struct.unpack_from("2I", raw, 52)
    return [iflag, oflag, cflag, lflag, ispeed, ospeed, list(raw[17:49])]

def listed(settings):
    return settings[:6] + [[c if isinstance(c, int) else c[0] for c in settings[6]]]
"""

LINE_SETTINGS = [0, 0, 0x8BD, 0, 13, 13, [100 if n == 5 else 0 for n in range(32)]]


def test_configure_sets_up_the_line_and_keeps_what_it_found(chain):
    run = chain(
        RECORD
        + f"""
import os, termios
probe = os.open({DEVICE!r}, os.O_RDWR | os.O_NOCTTY)
found = listed(termios.tcgetattr(probe))
print(_pelta.configure())
print(os.stat(f"/proc/self/fd/{{_pelta.cvar.fd}}").st_rdev == os.stat({DEVICE!r}).st_rdev)
print(listed(termios.tcgetattr(_pelta.cvar.fd)))
print(old_termios() == found, found != {LINE_SETTINGS!r})
"""
    )
    assert run.stdout == f"1\nTrue\n{LINE_SETTINGS}\nTrue True\n"
    assert run.sent == []


def test_a_second_configure_replaces_the_descriptor_and_keeps_the_first_ones_settings(chain):
    run = chain(
        RECORD
        + f"""
import os
def ports():
    return sorted(n for n in os.listdir("/proc/self/fd") if os.path.realpath(f"/proc/self/fd/{{n}}") == os.path.realpath({DEVICE!r}))
print(_pelta.configure(), _pelta.configure(), _pelta.configure())
print(ports() == [str(_pelta.cvar.fd)])
print(old_termios() == {LINE_SETTINGS!r})
"""
    )
    assert run.stdout == "1 1 1\nTrue\nTrue\n"


def test_configure_leaves_alone_what_the_script_owns(chain):
    run = chain(
        f"""
import os, _pelta
_pelta.configure()
first = _pelta.cvar.fd
os.close(first)
mine = os.open("/dev/null", os.O_RDONLY)   # takes the number of the closed port
_pelta.configure()
print(mine == first, os.fstat(mine).st_rdev == os.stat("/dev/null").st_rdev)

os.close(_pelta.cvar.fd)                     # the next open takes this very number
again = _pelta.cvar.fd
_pelta.configure()
print(_pelta.cvar.fd == again, os.isatty(_pelta.cvar.fd))

stored = os.open({DEVICE!r}, os.O_RDWR | os.O_NOCTTY)
_pelta.cvar.fd = stored
_pelta.configure()
print(os.isatty(stored))
"""
    )
    assert run.stdout == "True True\nTrue True\nTrue\n"


def test_the_port_never_lands_on_standard_input_output_or_error(chain):
    run = chain(
        """
import os, _pelta
os.close(0)
print(_pelta.configure(), _pelta.cvar.fd > 2, os.isatty(_pelta.cvar.fd))
try:
    os.fstat(0)
except OSError as closed:
    print("stdin still closed", closed.errno)
"""
    )
    assert run.stdout == "1 True True\nstdin still closed 9\n"


def test_a_missing_device_fails_the_open(chain):
    run = chain(
        """
import _pelta
print(_pelta.configure(), _pelta.cvar.fd)
""",
        "--hide-device",
    )
    assert run.stdout == "open error 2 No such file or directory\n-1 -1\n"


@needs_root
def test_a_device_without_permission_fails_the_open(chain):
    run = chain(
        """
import os, _pelta
child = os.fork()
if child == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
    print(_pelta.configure(), _pelta.cvar.fd, flush=True)
    os._exit(0)
os.waitpid(child, 0)
"""
    )
    assert run.stdout == "open error 13 Permission denied\n-1 -1\n"


def test_a_failed_configure_after_a_good_one_leaves_the_port_unconfigured(chain):
    run = chain(
        RECORD
        + """
import ctypes
print(_pelta.configure())
kept = old_termios()
libc = ctypes.CDLL(None, use_errno=True)
# Hide the device inside this namespace: covering the folder never uncovers anything.
assert libc.mount(b"none", b"/dev", b"tmpfs", 0, None) == 0, ctypes.get_errno()
print(_pelta.configure(), _pelta.cvar.fd, old_termios() == kept)
"""
    )
    assert run.stdout == "1\nopen error 2 No such file or directory\n-1 -1 True\n"


def test_messages_go_through_sys_stdout_in_order_with_the_scripts_own(chain):
    run = chain(
        """
import contextlib, io, sys, _pelta
print("before")
caught = io.StringIO()
with contextlib.redirect_stdout(caught):
    result = _pelta.configure()
print(repr(caught.getvalue()), result)
print("after")
""",
        "--hide-device",
    )
    assert run.stdout == "before\n'open error 2 No such file or directory\\n' -1\nafter\n"


class_broken_stdout = """
import sys, _pelta
class Broken:
    def write(self, text):
        raise OSError("no room")
sys.stdout = {stdout}
result = _pelta.configure()
sys.stdout = sys.__stdout__
print(result, sys.exc_info()[0])
"""


def test_messages_reach_standard_output_when_sys_stdout_fails(chain):
    for stdout in ["Broken()", "None"]:
        run = chain(class_broken_stdout.format(stdout=stdout), "--hide-device")
        assert run.stdout == "open error 2 No such file or directory\n-1 None\n"
    run = chain("import sys, _pelta\ndel sys.stdout\n_pelta.configure()\n", "--hide-device")
    assert run.stdout == "open error 2 No such file or directory\n"
