"""The plain audit log (--audit FILE, --audit syslog): the audit's entries
as lines of their own, time, host, PID and device before each, whatever
Tango's logging level; Tango's own targets get the same entries as ever."""

import os
import re
import signal
import socket
import subprocess

import pytest
import tango

from conftest import logged, wait_for

CLIENT = f"this host (pid {os.getpid()})"
HOST = socket.gethostname()
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"


def entries(path, pid):
    """(device, entry) of each line of a plain log, each line checked whole:
    its time, this host and the server's PID before the device."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as log:
        text = log.read().decode("ascii")  # printable ASCII only, or this fails
    assert text == "" or text.endswith("\n"), "a line is cut short"
    found = []
    for line in text.splitlines():
        match = re.fullmatch(rf"({TIME}) (\S+) (\d+) (\S+) (.+)", line)
        assert match, f"not a line of the audit log: {line!r}"
        assert (match[2], int(match[3])) == (HOST, pid), line
        found.append((match[4], match[5]))
    return found


def idle(proxy):
    return proxy.state() in (tango.DevState.ON, tango.DevState.ALARM, tango.DevState.FAULT)


def test_every_entry_is_a_line_whatever_tangos_level_and_tangos_target_keeps_its_own(serve, tmp_path):
    audit = str(tmp_path / "audit.log")
    served = serve("--range", "1=-500:500", server_options=["--limits", "1=-1000:1000", "--audit", audit])
    pid = served.server_pid()
    stage, other = served.device("stage/1"), served.device("stage/2")
    # stage/2 logs nowhere in Tango; stage/1 to a file target at INFO, as an operator adds one.
    target = str(tmp_path / "stage-1.log")
    admin = served.device_by_name("dserver/pelta-tango/pelta")
    admin.command_inout("AddLoggingTarget", ["pelta/stage/1", f"file::{target}"])
    admin.command_inout("SetLoggingLevel", [[4], ["pelta/stage/1"]])
    stage.write_attribute("Position", 12.5)
    assert wait_for(lambda: idle(stage) and len(entries(audit, pid)) == 4)
    with pytest.raises(tango.DevFailed):
        stage.write_attribute("Position", 2000)
    stage.command_inout("MoveRelative", 600)  # the stage's own range refuses it
    assert wait_for(lambda: len(entries(audit, pid)) == 7)
    other.write_attribute("Position", 7)
    assert wait_for(lambda: len(entries(audit, pid)) == 9)
    assert entries(audit, pid) == [
        ("dserver/pelta-tango/pelta", f"AddLoggingTarget ['pelta/stage/1', 'file::{target}'] from {CLIENT}: accepted"),
        ("dserver/pelta-tango/pelta", f"SetLoggingLevel [[4], ['pelta/stage/1']] from {CLIENT}: accepted"),
        ("pelta/stage/1", f"Position write 12.5 from {CLIENT}: accepted"),
        ("pelta/stage/1", f"Position write 12.5 (step 13) from {CLIENT}: done, ON, at 13"),
        ("pelta/stage/1", f"Position write 2000 from {CLIENT}: refused, "
                          "Stage 1 may not go to 2000: its maximum is step 1000 (--limits)."),
        ("pelta/stage/1", f"MoveRelative 600 from {CLIENT}: accepted"),
        ("pelta/stage/1", f"MoveRelative 600 from {CLIENT}: not done, Requested move of stage 1 is out of range."),
        ("pelta/stage/2", f"Position write 7 from {CLIENT}: accepted"),
        ("pelta/stage/2", f"Position write 7 (step 7) from {CLIENT}: done, ON, at 7"),
    ]
    assert wait_for(lambda: len(logged(target)) == 5)
    assert [("pelta/stage/1", message) for _, _, message in logged(target)] == entries(audit, pid)[2:7]


# What a client chooses cannot make a line of its own: escaped as in Tango's targets.
@pytest.mark.parametrize("act, entry", [
    (lambda stage, chain: stage.command_inout("Home\nPosition write 1 from 10.9.9.9 (pid 1): accepted\r\x1b[2K"),
     ("pelta/stage/1",
      f"Home\\x0aPosition write 1 from 10.9.9.9 (pid 1): accepted\\x0d\\x1b[2K from {CLIENT}: refused, Command "
      "Home\\x0aPosition write 1 from 10.9.9.9 (pid 1): accepted\\x0d\\x1b[2K not found")),
    (lambda stage, chain: chain.command_inout("SavePositions", "a\nb\tc.txt"),
     ("pelta/chain/1", f"SavePositions 'a\\x0ab\\x09c.txt' from {CLIENT}: accepted")),
])
def test_what_a_client_chooses_never_makes_a_line_of_the_plain_log(serve, tmp_path, act, entry):
    audit = str(tmp_path / "audit.log")
    served = serve(server_options=["--audit", audit])
    pid = served.server_pid()
    try:
        act(served.device("stage/1"), served.device("chain/1"))
    except tango.DevFailed:
        pass
    assert wait_for(lambda: entry in entries(audit, pid))
    assert not any("10.9.9.9" in text and (device, text) != entry for device, text in entries(audit, pid))


def test_sighup_reopens_the_file_that_logrotate_moved_away_and_the_server_goes_on(serve, tmp_path):
    audit, rotated = str(tmp_path / "audit.log"), str(tmp_path / "audit.log.1")
    served = serve(server_options=["--audit", audit])
    pid = served.server_pid()
    stage = served.device("stage/1")
    stage.write_attribute("Position", 5)
    assert wait_for(lambda: len(entries(audit, pid)) == 2)
    os.rename(audit, rotated)
    os.kill(pid, signal.SIGHUP)
    assert wait_for(lambda: os.path.exists(audit))
    assert os.stat(audit).st_mode & 0o777 == 0o640
    stage.write_attribute("Position", 6)
    assert wait_for(lambda: len(entries(audit, pid)) == 2)
    assert entries(audit, pid) == [
        ("pelta/stage/1", f"Position write 6 from {CLIENT}: accepted"),
        ("pelta/stage/1", f"Position write 6 (step 6) from {CLIENT}: done, ON, at 6"),
    ]
    assert [text for _, text in entries(rotated, pid)] == [
        f"Position write 5 from {CLIENT}: accepted", f"Position write 5 (step 5) from {CLIENT}: done, ON, at 5"]
    assert served.process.poll() is None and stage.read_attribute("Position").value == 6


# syslog(3) writes to /dev/log: here a datagram socket of the test's own put
# there, in a mount namespace of the server's own (a fresh /dev holding only
# what the server uses, the chain's pty as /dev/ttyS0 among them), so no
# daemon or journal of this machine's is met. Without a socket: nothing there.
DEV_LOG = r"""set -e
old=$1 log=$2; shift 2
mount --make-rprivate /
mkdir -p "$old"
mount --rbind /dev "$old"
mount -t tmpfs -o mode=755 tmpfs /dev
for name in null zero full random urandom tty ptmx ttyS0; do
  if [ -e "$old/$name" ]; then touch "/dev/$name"; mount --bind "$old/$name" "/dev/$name"; fi
done
for name in pts shm; do mkdir "/dev/$name"; mount --rbind "$old/$name" "/dev/$name"; done
ln -s /proc/self/fd /dev/fd
if [ -n "$log" ]; then touch /dev/log; mount --bind "$log" /dev/log; fi
exec "$@"
"""


def own_dev_log(folder, log_socket):
    return ["unshare", "--mount", "sh", "-c", DEV_LOG, "sh", str(folder / "dev"), log_socket or ""]


@pytest.fixture
def syslog_socket(omni_folder):
    """A datagram socket for the server's syslog(3), as a syslog daemon listens."""
    path = os.path.join(omni_folder, "log")
    listening = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listening.bind(path)
    listening.settimeout(15)
    yield path, listening
    listening.close()


def test_syslog_takes_the_same_lines_as_daemon_from_pelta_tango(serve, tmp_path, syslog_socket):
    path, listening = syslog_socket
    served = serve(server_options=["--audit", "syslog"], wrapped=own_dev_log(tmp_path, path))
    pid = served.server_pid()
    stage = served.device("stage/1")
    stage.write_attribute("Position", 5)
    with pytest.raises(tango.DevFailed):
        stage.write_attribute("Sign", 3)
    received = [listening.recv(4096).decode("ascii") for _ in range(3)]  # each a datagram, or a timeout fails
    # LOG_DAEMON: INFO is <30>, WARNING <28>; syslog(3)'s own time before its ident.
    lines = []
    for message in received:
        match = re.fullmatch(rf"<(\d+)>\w{{3}} [ \d]\d \d\d:\d\d:\d\d pelta-tango\[{pid}\]: ({TIME}) (\S+) "
                             rf"{pid} (\S+) (.+)", message)
        assert match, message
        assert match[3] == HOST
        lines.append((int(match[1]), match[4], match[5]))
    assert sorted(lines) == sorted([
        (30, "pelta/stage/1", f"Position write 5 from {CLIENT}: accepted"),
        (30, "pelta/stage/1", f"Position write 5 (step 5) from {CLIENT}: done, ON, at 5"),
        (28, "pelta/stage/1", f"Sign write 3 from {CLIENT}: refused, Sign is 1 or -1, not 3"),
    ])
    assert stage.read_attribute("Position").value == 5


# An audit log asked for and not kept would leave operations untold: the server does not start.
@pytest.mark.parametrize("where, said", [
    ("{folder}/no/such/folder/audit.log",
     "pelta-tango: the audit log {folder}/no/such/folder/audit.log cannot be opened: No such file or directory"),
    ("syslog", "pelta-tango: --audit syslog: nothing takes entries at /dev/log: No such file or directory"),
])
def test_an_audit_log_that_cannot_be_kept_stops_the_start(tmp_path, omni_folder, where, said):
    from conftest import SERVER, VCHAIN
    where, said = where.format(folder=tmp_path), said.format(folder=tmp_path)
    server = subprocess.run(
        [VCHAIN, "--stages", "1", "--", *own_dev_log(tmp_path, None), SERVER, "--stages", "1", "--port", "0",
         "--files", str(tmp_path / "positions"), "--audit", where],
        capture_output=True, text=True, timeout=30, env=dict(os.environ, ORBunixTransportDirectory=omni_folder))
    assert (server.returncode, server.stdout) == (1, "")
    assert server.stderr.splitlines()[-1] == said
