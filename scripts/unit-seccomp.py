#!/usr/bin/env python3
"""Runs a command under the system-call rules of a systemd unit file, for machines where systemd is not running.

usage: unit-seccomp.py UNIT_FILE COMMAND [ARG...]

Rebuilds with libseccomp what systemd would load for the unit's SystemCallFilter= (groups expanded by
systemd-analyze, allow list first, "~" entries taken out of it; anything else ends the process with SIGSYS),
RestrictAddressFamilies= (an allow list: other families get EAFNOSUPPORT) and MemoryDenyWriteExecute=yes
(writable and executable mappings get EPERM), then executes the command. The caller drops the user and sets
no_new_privs first (setpriv), as the unit's User= and NoNewPrivileges= do.
"""
import errno
import os
import socket
import subprocess
import sys

import seccomp

# Always allowed under an allow list, whatever it says: the service could not even start without them.
ALWAYS_ALLOWED = {"execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn"}

PROT_WRITE, PROT_EXEC, SHM_EXEC = 0x2, 0x4, 0o100000


def unit_values(path, key):
    """Every value of key= in the unit, in order (an empty assignment resets the list)."""
    values = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith(key + "="):
                value = line[len(key) + 1:].strip()
                values = [] if not value else values + [value]
    return values


def expand(names, seen=None):
    """System-call names of a list that may hold @groups (expanded through systemd-analyze)."""
    seen = set() if seen is None else seen
    calls = set()
    for name in names:
        if not name.startswith("@"):
            calls.add(name)
            continue
        if name in seen:
            continue
        seen.add(name)
        listing = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True, capture_output=True,
                                 text=True).stdout
        members = [l.strip() for l in listing.splitlines()[1:] if l.strip() and not l.strip().startswith("#")]
        calls |= expand(members, seen)
    return calls


def syscall_filter(unit):
    allowed, first = set(), True
    for value in unit_values(unit, "SystemCallFilter"):
        deny = value.startswith("~")
        names = expand(value.lstrip("~").split())
        if first and deny:
            raise SystemExit("unit-seccomp: only an allow list is supported")
        first = False
        allowed = allowed - names if deny else allowed | names
    if first:
        return None
    f = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS)
    for name in sorted(allowed | ALWAYS_ALLOWED):
        try:
            f.add_rule(seccomp.ALLOW, name)
        except (RuntimeError, ValueError, OSError):
            pass  # a name this architecture or libseccomp does not know
    return f


def address_families(unit):
    values = unit_values(unit, "RestrictAddressFamilies")
    if not values:
        return None
    allowed = {int(getattr(socket, name)) for value in values for name in value.split()}
    f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    for family in range(0, 64):
        if family not in allowed:
            f.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.EQ, family))
    f.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.GE, 64))
    return f


def write_execute(unit):
    if unit_values(unit, "MemoryDenyWriteExecute")[-1:] != ["yes"]:
        return None
    f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    both = PROT_WRITE | PROT_EXEC
    f.add_rule(seccomp.ERRNO(errno.EPERM), "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, both, both))
    for name in ("mprotect", "pkey_mprotect"):
        f.add_rule(seccomp.ERRNO(errno.EPERM), name, seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, PROT_EXEC))
    f.add_rule(seccomp.ERRNO(errno.EPERM), "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, SHM_EXEC, SHM_EXEC))
    return f


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    unit, command = sys.argv[1], sys.argv[2:]
    filters = [f for f in (write_execute(unit), address_families(unit), syscall_filter(unit)) if f is not None]
    for f in filters:
        f.load()
    os.execv(command[0], command)


if __name__ == "__main__":
    main()
