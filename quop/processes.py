"""Whether a process of this machine still runs, told apart from a later one given its id.

A process is named by its id and its start time (field 22 of /proc/PID/stat,
in clock ticks after boot), so an id the kernel has handed out again is not
taken for the process that had it.
"""
import os

UNKNOWN = -1


def start_time(pid):
    """The process's start time in clock ticks since boot; None if there is no such process.

    A process that has died but is not reaped yet (a zombie, as the pool
    processes of a worker killed whole stay where nothing reaps orphans) is
    gone too. UNKNOWN where /proc cannot say (not Linux, a process hidden
    from this user).
    """
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat_file:
            fields = stat_file.read().rpartition(b")")[2].split()
        # After the command name in parentheses, field 3 (the state) comes first.
        if fields[0] in (b"Z", b"X", b"x"):
            return None
        return int(fields[19])
    except (FileNotFoundError, ProcessLookupError):
        return None if os.path.isdir("/proc/self") else _without_proc(pid)
    except (OSError, ValueError, IndexError):
        return UNKNOWN


def _without_proc(pid):
    """None for an id no process has, UNKNOWN otherwise: only the id can be checked."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return None
    except (PermissionError, OverflowError):
        pass
    return UNKNOWN
