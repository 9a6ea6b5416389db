"""Who holds a message of the embedded broker: a process, named so that a reused id is not it.

An owner is "<pid>-<start>@<host>": the process id, that process's start
time (field 22 of /proc/<pid>/stat, in clock ticks after boot) and the
machine's name. Where there is no /proc the start is 0 and only the id is
checked.
"""
import os
import re
import socket

from ..processes import UNKNOWN, start_time

OWNER = re.compile(r"(\d{1,10})-(\d{1,20})@([A-Za-z0-9._-]{1,64})\Z", re.ASCII)

_mine = (None, None)  # (pid, owner name)


def host_name():
    return re.sub(r"[^A-Za-z0-9._-]", "_", socket.gethostname())[:64] or "localhost"


def my_owner():
    """This process's owner name (computed again after a fork)."""
    global _mine
    pid = os.getpid()
    if _mine[0] != pid:
        _mine = (pid, f"{pid}-{max(start_time(pid) or 0, 0)}@{host_name()}")
    return _mine[1]


def owner_of(name):
    """The owner part of a name "<owner>" or "<owner>~<anything>"."""
    return name.partition("~")[0]


def owner_alive(owner):
    """True or False for an owner on this machine, None for a name that is no owner."""
    found = OWNER.match(owner)
    if not found:
        return None
    pid, start, host = found.groups()
    if host != host_name():
        return True  # another machine's process cannot be seen from here
    started = start_time(int(pid))
    # A process this one cannot see is taken as alive: giving back what it
    # holds would run its tasks twice.
    return started == UNKNOWN or started == int(start)
