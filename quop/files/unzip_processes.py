"""Processes that write an archive's small members beside the task, for the task unzip.

Threads do not gain on small members (each costs a few calls that need the
GIL around little work without it), so an archive of thousands of them, a
source tree or a site-packages, is shared out to processes instead: the
task's process forks a few children, each writes its own run of the
members (in the plan's order, so that each walks its folders once) into
the staging folder the task made, and sends back how many bytes it wrote
and, at the end, what refused or failed, as an exception. Forking costs a
few milliseconds, so a process is only worth it for some hundreds of
members, and it is only safe where the task's process has no other thread
(one could hold a lock the child then waits for): in a prefork worker's
pool process, not in the threads pool or on the task's own threads.

A child never outlives its task: it stops at its next member once its
parent is gone, and the task kills its children and waits for them before
it raises anything, so that nothing writes into a staging folder being
removed.
"""
import contextlib
import os
import pickle
import select
import signal
import struct

# A process more for every this many small members.
MEMBERS_PER_PROCESS = 600
# How often the task's process reads its children's reports while it waits (seconds).
WAIT = 0.1
# Members between two reports of a child, and between two looks of the task at them.
REPORT_EVERY = 64

_FRAME = struct.Struct("<I")


def single_threaded():
    """Whether this process runs one thread alone (Linux tells; elsewhere no fork is tried)."""
    try:
        return len(os.listdir("/proc/self/task")) == 1
    except OSError:
        return False


def processes_for(members, cpus):
    """Processes, the task's own among them, for `members` small members on `cpus` CPUs."""
    if cpus < 2 or members < 2 * MEMBERS_PER_PROCESS or not hasattr(os, "fork") or not single_threaded():
        return 1
    return max(1, min(cpus, members // MEMBERS_PER_PROCESS))


def _send(fd, message):
    data = pickle.dumps(message)
    data = _FRAME.pack(len(data)) + data
    while data:
        data = data[os.write(fd, data):]


class Child:
    """A forked child writing members; `pending` holds the bytes of a report not yet whole."""

    def __init__(self, pid, fd):
        self.pid = pid
        self.fd = fd
        self.pending = b""
        self.outcome = None  # ("done", None) or ("failed", error) once it has said so

    def read(self, counted):
        """Read what the child sent; `counted(bytes)` for each report of bytes written. False at its end."""
        data = os.read(self.fd, 1 << 16)
        if not data:
            return False
        self.pending += data
        while len(self.pending) >= _FRAME.size:
            size = _FRAME.unpack_from(self.pending)[0]
            if len(self.pending) < _FRAME.size + size:
                break
            kind, value = pickle.loads(self.pending[_FRAME.size:_FRAME.size + size])
            self.pending = self.pending[_FRAME.size + size:]
            if kind == "wrote":
                counted(value)
            else:
                self.outcome = (kind, value)
        return True

    def end(self):
        """Wait for the child; the error it ended with, or None."""
        os.close(self.fd)
        _, status = os.waitpid(self.pid, 0)
        if self.outcome is not None and self.outcome[0] == "failed":
            return self.outcome[1]
        if self.outcome is None or status:
            how = (f"was killed by signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status)
                   else f"exited with status {os.waitstatus_to_exitcode(status)}"
                   if hasattr(os, "waitstatus_to_exitcode") else f"ended with status {status}")
            return OSError(f"a process writing the archive's members {how} before it finished; try again")
        return None


def fork(work):
    """A child running work(report) where `report(bytes)` sends how many bytes it wrote."""
    read, write = os.pipe()
    parent = os.getpid()
    try:
        pid = os.fork()
    except BaseException:
        os.close(read)
        os.close(write)
        raise
    if pid == 0:  # the child: it never returns
        code = 1
        try:
            os.close(read)
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)

            def report(count):
                if os.getppid() != parent:
                    raise SystemExit("the task is gone")
                _send(write, ("wrote", count))
            work(report)
            _send(write, ("done", None))
            code = 0
        except BaseException as error:
            with contextlib.suppress(BaseException):
                _send(write, ("failed", error))
        finally:
            os._exit(code)
    os.close(write)
    return Child(pid, read)


class Children:
    """The children of one unzip: their reports read, their failures raised, all ended on the way out."""

    def __init__(self, counted):
        self.children = []
        self.counted = counted

    def start(self, work):
        """Fork a child for work(report); False where the system has no room for one (work it here then)."""
        try:
            self.children.append(fork(work))
        except (BlockingIOError, MemoryError):
            return False
        return True

    def look(self, timeout=0):
        """Read what the children sent meanwhile; raises the first failure among them."""
        running = [child for child in self.children if child.fd is not None]
        if not running:
            return
        ready, _, _ = select.select([child.fd for child in running], [], [], timeout)
        for child in running:
            if child.fd in ready and not child.read(self.counted):
                error = child.end()
                child.fd = None
                if error is not None:
                    raise error

    def wait(self, waiting):
        """Wait for every child to end, calling `waiting` now and then; raises the first failure."""
        while any(child.fd is not None for child in self.children):
            self.look(WAIT)
            waiting()

    def stop(self):
        """Kill the children still running and wait for them (on the way out after a failure)."""
        for child in self.children:
            if child.fd is not None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(child.pid, signal.SIGKILL)
                with contextlib.suppress(OSError):
                    child.end()
                child.fd = None
