"""Runs a unit's ExecStart= as systemd would run it, as far as that can be
done without systemd, so that tools/test-packages can start pelta-tango as
its unit pelta-tango@.service runs it on a machine where no systemd runs
(and where no instance of the real unit may start):

    unit_sandbox.py UNIT INSTANCE --port-group GROUP [--leave-out=OPTION]...

Run as root, under the virtual chain. It takes from the unit:

  User=, Group=, SupplementaryGroups= (and the user's own groups, as
  systemd adds them), Environment=, EnvironmentFile=, UMask=, ExecStart=
  (%i, %I, %t and $VARIABLES expanded as systemd expands them);
  StateDirectory= and RuntimeDirectory=, made and given to the user;
  ProtectSystem=strict, ReadWritePaths=, ProtectHome=yes and PrivateTmp=yes,
  in a mount namespace of its own;
  NoNewPrivileges=, CapabilityBoundingSet=, and as seccomp filters of
  systemd's making: SystemCallFilter=, SystemCallErrorNumber=,
  SystemCallArchitectures=native, RestrictAddressFamilies=,
  MemoryDenyWriteExecute=, LockPersonality=, RestrictNamespaces=;

and then becomes the program, so that its pid is the server's. What needs
systemd itself (the cgroup's device policy, the Protect*Kernel* and
control group mounts, the realtime and set-id filters) is left to
systemd-analyze verify. The server's port (its --device) must be a
pseudo-terminal, the virtual chain's: it is given to GROUP, read and write,
as udev gives a serial port to dialout. --leave-out drops an option and its
value from ExecStart= (one that this build of the program does not have).
Says what it did on standard error; standard output is the program's.
"""

import argparse
import ctypes
import errno
import grp
import os
import pwd
import re
import shlex
import socket
import stat
import subprocess
import sys

libc = ctypes.CDLL(None, use_errno=True)

CLONE_NEWNS = 0x00020000
MS_BIND, MS_REC, MS_PRIVATE, MS_NOSUID, MS_NODEV = 0x1000, 0x4000, 1 << 18, 0x2, 0x4
AT_FDCWD, AT_RECURSIVE = -100, 0x8000
MOUNT_ATTR_RDONLY = 0x1
SYS_mount_setattr = 442  # the same number on every architecture
PR_CAPBSET_DROP, PR_SET_NO_NEW_PRIVS = 24, 38
PTY_SLAVE_MAJORS = range(136, 144)

# libseccomp, as systemd uses it.
SCMP_ACT_ALLOW = 0x7FFF0000
SCMP_ACT_KILL_PROCESS = 0x80000000
SCMP_CMP_NE, SCMP_CMP_EQ, SCMP_CMP_GE, SCMP_CMP_MASKED_EQ = 1, 4, 5, 7
PROT_WRITE, PROT_EXEC, SHM_EXEC = 0x2, 0x4, 0o100000
AF_MAX = 46
CLONE_NAMESPACES = (0x00020000, 0x02000000, 0x04000000, 0x08000000, 0x10000000, 0x20000000, 0x40000000,
                    0x00000080)  # mnt, cgroup, uts, ipc, user, pid, net, time


def SCMP_ACT_ERRNO(number):
    return 0x00050000 | (number & 0xFFFF)


class ArgumentComparison(ctypes.Structure):
    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int), ("datum_a", ctypes.c_uint64),
                ("datum_b", ctypes.c_uint64)]


class MountAttributes(ctypes.Structure):
    _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64), ("propagation", ctypes.c_uint64),
                ("userns_fd", ctypes.c_uint64)]


def say(text):
    print(f"unit_sandbox: {text}", file=sys.stderr, flush=True)


def check(result, what):
    if result != 0:
        number = ctypes.get_errno()
        raise OSError(number, f"{what}: {os.strerror(number)}")


# The unit: every directive's values in order; an empty one clears the list.
def read_unit(path):
    directives = {}
    with open(path) as unit:
        for line in unit:
            line = line.strip()
            if not line or line[0] in "#;" or line.startswith("["):
                continue
            name, _, value = line.partition("=")
            values = directives.setdefault(name.strip(), [])
            if value.strip():
                values.append(value.strip())
            else:
                values.clear()
    return directives


def expand_percents(text, instance):
    known = {"i": instance, "I": instance, "t": "/run", "%": "%"}

    def one(found):
        if found.group(1) not in known:
            raise SystemExit(f"unit_sandbox: %{found.group(1)} is not a unit placeholder it knows")
        return known[found.group(1)]

    return re.sub(r"%(.)", one, text)


def last(directives, name, default=None):
    values = directives.get(name, [])
    return values[-1] if values else default


def yes(directives, name):
    return last(directives, name, "no") in ("yes", "true", "on", "1")


# EnvironmentFile=: KEY=VALUE lines, values quoted as a shell quotes them.
def read_environment_file(path, environment):
    with open(path) as lines:
        for line in lines:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            name, _, value = line.partition("=")
            environment[name.strip()] = " ".join(shlex.split(value))


def environment_of(directives, instance, user):
    environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": user.pw_dir,
                   "USER": user.pw_name, "LOGNAME": user.pw_name, "SHELL": user.pw_shell}
    for kind, variable in (("StateDirectory", "STATE_DIRECTORY"), ("RuntimeDirectory", "RUNTIME_DIRECTORY")):
        folders = folders_of(directives, kind, instance)
        if folders:
            environment[variable] = ":".join(folders)
    for entry in directives.get("Environment", []):
        for assignment in shlex.split(expand_percents(entry, instance)):
            name, _, value = assignment.partition("=")
            environment[name] = value
    # Files win over Environment=, the later over the earlier, as in systemd.
    for entry in directives.get("EnvironmentFile", []):
        path = expand_percents(entry, instance)
        optional = path.startswith("-")
        path = path.lstrip("-")
        if os.path.exists(path) or not optional:
            read_environment_file(path, environment)
            say(f"environment from {path}")
    return environment


# ExecStart=: words as systemd splits them; $NAME a word that splits on white
# space, ${NAME} one word, as systemd expands them.
def command_of(directives, instance, environment):
    lines = directives.get("ExecStart", [])
    if len(lines) != 1:
        raise SystemExit("unit_sandbox: the unit needs exactly one ExecStart=")
    line = expand_percents(lines[0], instance)
    if line[0] in "@-:+!":
        raise SystemExit("unit_sandbox: ExecStart= prefixes are not for this sandbox")
    words = []
    for word in shlex.split(line):
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            words.extend(environment.get(whole.group(1), "").split())
        else:
            words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda found: environment.get(found.group(1), ""),
                                word))
    return words


def leave_out(command, options):
    kept = []
    words = iter(command)
    for word in words:
        if word in options:
            next(words, None)
        else:
            kept.append(word)
    return kept


def folders_of(directives, kind, instance):
    roots = {"StateDirectory": "/var/lib", "RuntimeDirectory": "/run", "LogsDirectory": "/var/log"}
    return [os.path.join(roots[kind], expand_percents(name, instance))
            for entry in directives.get(kind, []) for name in entry.split()]


def make_folders(directives, instance, user, group):
    made = []
    for kind in ("StateDirectory", "RuntimeDirectory", "LogsDirectory"):
        mode = int(last(directives, kind + "Mode", "0755"), 8)
        for folder in folders_of(directives, kind, instance):
            os.makedirs(folder, exist_ok=True)
            os.chown(folder, user.pw_uid, group.gr_gid)
            os.chmod(folder, mode)
            made.append(folder)
    return made


def mount(source, target, kind, flags, data=None):
    check(libc.mount(source and source.encode(), target.encode(), kind and kind.encode(), ctypes.c_ulong(flags),
                     data and data.encode()), f"mounting {target}")


def set_read_only(path, read_only):
    attributes = MountAttributes(MOUNT_ATTR_RDONLY if read_only else 0, 0 if read_only else MOUNT_ATTR_RDONLY, 0, 0)
    check(libc.syscall(SYS_mount_setattr, AT_FDCWD, path.encode(), AT_RECURSIVE, ctypes.byref(attributes),
                       ctypes.sizeof(attributes)), f"changing {path}")


# The unit's view of the file system, in a namespace of this process's own,
# so that none of it can reach the host's mounts.
def protect_file_system(directives, writable):
    check(libc.unshare(CLONE_NEWNS), "making a mount namespace")
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    os.chdir("/")
    if last(directives, "ProtectSystem") == "strict":
        set_read_only("/", True)
        for api in ("/dev", "/proc", "/sys"):
            if os.path.ismount(api):
                set_read_only(api, False)
        say("ProtectSystem=strict: / read-only but /dev, /proc, /sys")
    if yes(directives, "PrivateTmp"):
        for folder in ("/tmp", "/var/tmp"):
            mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
        say("PrivateTmp=yes: /tmp and /var/tmp of its own")
    if yes(directives, "ProtectHome"):
        for folder in ("/home", "/root", "/run/user"):
            if os.path.isdir(folder):
                mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=000")
        say("ProtectHome=yes: /home, /root and /run/user inaccessible")
    for folder in writable:
        mount(folder, folder, None, MS_BIND | MS_REC)
        set_read_only(folder, False)
    say("writable: " + " ".join(writable))


# The port, the chain's pseudo-terminal, given to the group as a serial port is.
def give_port(command, group):
    if "--device" not in command[:-1]:
        raise SystemExit("unit_sandbox: the program needs --device: the chain's pseudo-terminal")
    port = command[command.index("--device") + 1]
    found = os.stat(port)
    if not stat.S_ISCHR(found.st_mode) or os.major(found.st_rdev) not in PTY_SLAVE_MAJORS:
        raise SystemExit(f"unit_sandbox: {port} is no pseudo-terminal: run it under the virtual chain")
    os.chown(port, -1, group.gr_gid)
    os.chmod(port, 0o660)
    say(f"{port} (the chain's pseudo-terminal): root:{group.gr_name} 0660")


def become(directives, user, group):
    groups = set(os.getgrouplist(user.pw_name, group.gr_gid))
    for entry in directives.get("SupplementaryGroups", []):
        groups.update(grp.getgrnam(name).gr_gid for name in entry.split())
    if "CapabilityBoundingSet" in directives and not directives["CapabilityBoundingSet"]:
        last_capability = int(open("/proc/sys/kernel/cap_last_cap").read())
        for capability in range(last_capability + 1):
            check(libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0), "dropping a capability")
    os.setgroups(sorted(groups))
    os.setresgid(group.gr_gid, group.gr_gid, group.gr_gid)
    os.setresuid(user.pw_uid, user.pw_uid, user.pw_uid)
    say(f"user {user.pw_name}, group {group.gr_name}, groups "
        + ",".join(sorted(grp.getgrgid(gid).gr_name for gid in groups)))


class Seccomp:
    """One filter, loaded as systemd loads each of its own: the kernel takes
    the strictest answer of all."""

    library = None

    def __init__(self, default_action):
        if Seccomp.library is None:
            Seccomp.library = ctypes.CDLL("libseccomp.so.2", use_errno=True)
            Seccomp.library.seccomp_init.restype = ctypes.c_void_p
            Seccomp.library.seccomp_init.argtypes = [ctypes.c_uint32]
            Seccomp.library.seccomp_rule_add_array.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int,
                                                               ctypes.c_uint, ctypes.POINTER(ArgumentComparison)]
            Seccomp.library.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
            Seccomp.library.seccomp_load.argtypes = [ctypes.c_void_p]
            Seccomp.library.seccomp_release.argtypes = [ctypes.c_void_p]
        self.context = Seccomp.library.seccomp_init(default_action)
        if not self.context:
            raise OSError("seccomp_init failed")

    def add(self, action, name, *comparisons):
        number = Seccomp.library.seccomp_syscall_resolve_name(name.encode())
        if number == -1:
            return  # not a system call of this architecture
        array = (ArgumentComparison * max(len(comparisons), 1))(*comparisons)
        result = Seccomp.library.seccomp_rule_add_array(self.context, action, number, len(comparisons), array)
        if result != 0 and number >= 0:
            raise OSError(-result, f"seccomp: a rule for {name}: {os.strerror(-result)}")

    def load(self):
        result = Seccomp.library.seccomp_load(self.context)
        Seccomp.library.seccomp_release(self.context)
        if result != 0:
            raise OSError(-result, f"seccomp_load: {os.strerror(-result)}")


def system_calls_of(group, seen=None):
    """A @group's system calls, nested groups included, as systemd-analyze lists them."""
    seen = set() if seen is None else seen
    if group in seen:
        return set()
    seen.add(group)
    listed = subprocess.run(["systemd-analyze", "syscall-filter", group], capture_output=True, text=True,
                            check=True).stdout.split("\n")[1:]
    names = set()
    for entry in (line.strip() for line in listed):
        if not entry or entry.startswith("#"):
            continue
        names |= system_calls_of(entry, seen) if entry.startswith("@") else {entry}
    return names


def named_system_calls(words):
    names = set()
    for word in words:
        names |= system_calls_of(word) if word.startswith("@") else {word}
    return names


def error_number(directives):
    name = last(directives, "SystemCallErrorNumber")
    return getattr(errno, name) if name else None


def allowed_system_calls(directives):
    """SystemCallFilter='s allow-list, its ~ entries taken out; None without one."""
    entries = directives.get("SystemCallFilter", [])
    if not entries:
        return None
    if entries[0].startswith("~"):
        raise SystemExit("unit_sandbox: a deny-list first is not for this sandbox")
    allowed = set()
    for entry in entries:
        words = entry.lstrip("~").split()
        if entry.startswith("~"):
            allowed -= named_system_calls(words)
        else:
            allowed |= named_system_calls(words)
    return allowed


def filter_system_calls(directives, allowed):
    if allowed is None:
        return
    refused = error_number(directives)
    rules = Seccomp(SCMP_ACT_ERRNO(refused) if refused else SCMP_ACT_KILL_PROCESS)
    for name in sorted(allowed):
        rules.add(SCMP_ACT_ALLOW, name)
    rules.load()
    say(f"SystemCallFilter=: {len(allowed)} system calls allowed, the rest "
        + (errno.errorcode[refused] if refused else "kills"))


def restrict_address_families(directives):
    entries = directives.get("RestrictAddressFamilies", [])
    if not entries:
        return
    allowed = {int(getattr(socket, name)) for entry in entries for name in entry.split()}
    rules = Seccomp(SCMP_ACT_ALLOW)
    refused = SCMP_ACT_ERRNO(errno.EAFNOSUPPORT)
    for family in range(AF_MAX):
        if family not in allowed:
            rules.add(refused, "socket", ArgumentComparison(0, SCMP_CMP_EQ, family, 0))
    rules.add(refused, "socket", ArgumentComparison(0, SCMP_CMP_GE, AF_MAX, 0))
    rules.load()
    say("RestrictAddressFamilies=: " + " ".join(entries))


def deny_write_execute(directives):
    if not yes(directives, "MemoryDenyWriteExecute"):
        return
    rules = Seccomp(SCMP_ACT_ALLOW)
    refused = SCMP_ACT_ERRNO(errno.EPERM)
    both = PROT_WRITE | PROT_EXEC
    rules.add(refused, "mmap", ArgumentComparison(2, SCMP_CMP_MASKED_EQ, both, both))
    rules.add(refused, "mprotect", ArgumentComparison(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC))
    rules.add(refused, "pkey_mprotect", ArgumentComparison(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC))
    rules.add(refused, "shmat", ArgumentComparison(2, SCMP_CMP_MASKED_EQ, SHM_EXEC, SHM_EXEC))
    rules.load()
    say("MemoryDenyWriteExecute=yes: no mapping both writable and executable, none made executable")


def lock_personality(directives):
    if not yes(directives, "LockPersonality"):
        return
    current = libc.personality(0xFFFFFFFF)
    rules = Seccomp(SCMP_ACT_ALLOW)
    rules.add(SCMP_ACT_ERRNO(errno.EPERM), "personality", ArgumentComparison(0, SCMP_CMP_NE, current, 0))
    rules.load()
    say("LockPersonality=yes")


def restrict_namespaces(directives):
    if not yes(directives, "RestrictNamespaces"):
        return
    rules = Seccomp(SCMP_ACT_ALLOW)
    refused = SCMP_ACT_ERRNO(errno.EPERM)
    for name in ("unshare", "clone"):
        for flag in CLONE_NAMESPACES:
            rules.add(refused, name, ArgumentComparison(0, SCMP_CMP_MASKED_EQ, flag, flag))
    rules.add(refused, "setns")
    rules.add(SCMP_ACT_ERRNO(errno.ENOSYS), "clone3")  # its flags lie in memory: callers fall back to clone
    rules.load()
    say("RestrictNamespaces=yes")


def main():
    parser = argparse.ArgumentParser(description="A unit's ExecStart= as systemd would run it.")
    parser.add_argument("unit")
    parser.add_argument("instance")
    parser.add_argument("--port-group", required=True)
    parser.add_argument("--leave-out", action="append", default=[])
    arguments = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("unit_sandbox: run it as root")

    directives = read_unit(arguments.unit)
    user = pwd.getpwnam(last(directives, "User"))
    group = grp.getgrnam(last(directives, "Group", user.pw_name))
    environment = environment_of(directives, arguments.instance, user)
    command = leave_out(command_of(directives, arguments.instance, environment), arguments.leave_out)
    allowed = allowed_system_calls(directives)  # systemd-analyze runs before any filter
    give_port(command, grp.getgrnam(arguments.port_group))

    made = make_folders(directives, arguments.instance, user, group)
    writable = made + [path.lstrip("-") for entry in directives.get("ReadWritePaths", []) for path in entry.split()
                       if os.path.exists(path.lstrip("-")) or not path.startswith("-")]
    protect_file_system(directives, writable)
    become(directives, user, group)
    os.umask(int(last(directives, "UMask", "0022"), 8))

    if yes(directives, "NoNewPrivileges") or directives.get("SystemCallFilter"):
        check(libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "no new privileges")
    if last(directives, "SystemCallArchitectures", "native") != "native":
        raise SystemExit("unit_sandbox: only SystemCallArchitectures=native is for this sandbox")
    for restriction in (restrict_address_families, deny_write_execute, lock_personality, restrict_namespaces):
        restriction(directives)
    filter_system_calls(directives, allowed)  # the last: the others' loading needs calls it may refuse
    say("runs " + shlex.join(command))
    os.execve(command[0], command, environment)


if __name__ == "__main__":
    main()
