"""Doorbells of the embedded broker: one named pipe per consuming connection.

A sender rings every bell in the folder's ".bells" after renaming a message
into place; a reader wakes when its pipe becomes readable, empties it, and
then lists the folder. Emptying before listing means that no message
renamed before a ring is missed, and a ring after it makes the pipe readable
again, so no wake-up is lost. A full pipe already says "look": a ring never
blocks.

Every live reader is rung, however many pipes the folder holds. A process
keeps one set of open bells per folder, shared by all its connections and
their threads: up to MAX_BELLS of them stay open between rings and the
others are opened for each ring, so the descriptors it holds stay bounded
however many connections or threads send. The set is closed when the last
connection that rang through it closes, or is dropped unclosed.
"""
import errno
import os
import select
import stat
import threading
import uuid
import weakref
from time import monotonic

from .owner import owner_alive, owner_of
from ..folders import private_folder

BELLS = ".bells"
# How long a sender trusts its list of bells (seconds): a reader that started
# since then is woken by its own safety poll instead.
RESCAN_EVERY = 1.0
# A process keeps at most this many bells of a folder open; it opens the others at each ring.
MAX_BELLS = 256


def bells_folder(folder):
    return os.path.join(folder, BELLS)


class Bell:
    """The reading end: a pipe of this process's own, removed on close (or when dropped unclosed)."""

    def __init__(self, folder, owner):
        bells = bells_folder(folder)
        private_folder(bells)
        self.path = os.path.join(bells, f"{owner}~{uuid.uuid4().hex[:12]}")
        os.mkfifo(self.path, 0o600)
        self.fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            # A writer of its own keeps the pipe from reporting end-of-file,
            # which would leave it readable for ever once a sender closed it.
            self._writer = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            _close_bell(self.path, os.getpid(), self.fd)
            raise
        # Dropped unclosed, it goes too: else senders would ring a pipe that
        # no one reads for as long as this process lives.
        self._closing = weakref.finalize(self, _close_bell, self.path, os.getpid(), self._writer, self.fd)

    def fileno(self):
        return self.fd

    def ringing_fileno(self):
        return self._writer

    def ring(self):
        try:
            os.write(self._writer, b"\0")
        except BlockingIOError:
            pass

    def empty(self):
        """Read what the pipe holds; the number of rings read."""
        rings = 0
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                return rings
            if not chunk:
                return rings
            rings += len(chunk)

    def wait(self, timeout):
        """Block until a ring or `timeout` seconds."""
        select.select([self.fd], [], [], max(timeout, 0))

    def close(self):
        self._closing()


def _close_bell(path, pid, *fds):
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass
    # A forked child closing what it inherited must not remove its parent's pipe.
    if os.getpid() == pid:
        try:
            os.unlink(path)
        except OSError:
            pass


class Bells:
    """A connection's ringing end: its process's open bells of the folder, joined at the first ring.

    close() leaves them, as does dropping the connection unclosed.
    """

    def __init__(self, folder):
        self.folder = bells_folder(folder)
        self._ringing = None
        self._leave = None

    def ring(self):
        ringing = self._ringing
        if ringing is None or ringing.pid != os.getpid():
            ringing = self._join()
        ringing.ring()

    def close(self):
        leave, self._leave, self._ringing = self._leave, None, None
        if leave is not None:
            leave()

    def _join(self):
        with _shared_lock:
            ringing = self._ringing
            if ringing is not None and ringing.pid == os.getpid():
                return ringing  # joined by another thread meanwhile
            if self._leave is not None:
                self._leave.detach()  # inherited across a fork: the parent's, forgotten in the child
            ringing = _shared.get(self.folder)
            if ringing is None:
                ringing = _shared[self.folder] = _Ringing(self.folder)
            ringing.users += 1
            self._ringing = ringing
            self._leave = weakref.finalize(self, _leave, ringing)
            return ringing


class _Ringing:
    """The bells of one folder that this process holds open, shared by its connections."""

    def __init__(self, folder):
        self.folder = folder
        self.pid = os.getpid()
        self.users = 0
        self._open = {}  # name -> file descriptor
        self._others = []  # names of the bells past the open ones, opened at each ring
        self._scanned = None
        self._room = MAX_BELLS
        # Held across the writes too: a descriptor closed by another thread
        # could meanwhile be some other file's, which a ring would then write to.
        self._lock = threading.RLock()

    def ring(self):
        with self._lock:
            if self._scanned is None or monotonic() - self._scanned > RESCAN_EVERY:
                self._rescan()
            for name, fd in list(self._open.items()):
                if not ring_open(fd):
                    self._drop(name)  # its reader is gone
            for name in self._others:
                fd = open_bell(os.path.join(self.folder, name))
                if fd is not None:
                    ring_open(fd)
                    os.close(fd)

    def close(self):
        """Close what is open; a connection still ringing through it meanwhile opens each bell at its ring."""
        with self._lock:
            self._room = 0
            self.forget()

    def forget(self):
        for name in list(self._open):
            self._drop(name)
        self._others, self._scanned = [], None

    def _drop(self, name):
        fd = self._open.pop(name, None)
        if fd is None:
            return
        try:
            os.close(fd)
        except OSError:
            pass

    def _rescan(self):
        self._scanned = monotonic()
        try:
            names = set(os.listdir(self.folder))
        except OSError:
            names = set()
        for name in set(self._open) - names:
            self._drop(name)
        self._others = []
        for name in sorted(names - set(self._open)):
            if len(self._open) >= self._room:
                self._others.append(name)
                continue
            fd = open_bell(os.path.join(self.folder, name))
            if fd is not None:
                self._open[name] = fd


_shared = {}  # bells folder -> its _Ringing in this process
# Re-entrant, as is each _Ringing's: a connection dropped unclosed leaves from
# within the garbage collector, which may run while its thread holds them.
_shared_lock = threading.RLock()


def _leave(ringing):
    with _shared_lock:
        if ringing.pid != os.getpid():
            return  # a parent's, closed in the child at the fork
        ringing.users -= 1
        if ringing.users > 0:
            return
        if _shared.get(ringing.folder) is ringing:
            del _shared[ringing.folder]
    ringing.close()


def _forget_parents_bells():
    # The child's copies of the parent's descriptors go; the parent's locks
    # may have been held by a thread that is not here.
    global _shared_lock
    _shared_lock = threading.RLock()
    for ringing in _shared.values():
        ringing.forget()
    _shared.clear()


os.register_at_fork(after_in_child=_forget_parents_bells)


def ring_open(fd):
    """Write one ring to the open bell `fd`; False when its reader is gone."""
    try:
        os.write(fd, b"\0")
    except BlockingIOError:
        pass  # full: its reader will look anyway
    except OSError:
        return False
    return True


def open_bell(path):
    """`path` opened for ringing, or None: not a pipe, or no reader (a dead one's is removed)."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as error:
        folder = os.path.dirname(os.path.dirname(path))
        if error.errno == errno.ENXIO and owner_alive(folder, owner_of(os.path.basename(path))) is False:
            try:
                os.unlink(path)
            except OSError:
                pass
        return None
    if not stat.S_ISFIFO(os.fstat(fd).st_mode):
        os.close(fd)
        return None
    return fd


def remove_dead_bells(folder):
    """Remove the pipes of readers that are gone."""
    bells = bells_folder(folder)
    try:
        names = os.listdir(bells)
    except OSError:
        return
    for name in names:
        if owner_alive(folder, owner_of(name)) is False:
            try:
                os.unlink(os.path.join(bells, name))
            except OSError:
                pass
