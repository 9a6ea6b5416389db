"""Doorbells of the embedded broker: one named pipe per consuming connection.

A sender rings every bell in the folder's ".bells" after renaming a message
into place; a reader wakes when its pipe becomes readable, empties it, and
then lists the folder. Emptying before listing means that no message
renamed before a ring is missed, and a ring after it makes the pipe readable
again, so no wake-up is lost. A full pipe already says "look": a ring never
blocks.

Every live reader is rung, however many pipes the folder holds: a sender
keeps up to MAX_BELLS of them open between rings, and opens the others for
each ring, so its descriptors stay bounded while no reader is left out.
"""
import errno
import os
import select
import stat
import uuid
from time import monotonic

from .owner import owner_alive, owner_of
from ..folders import private_folder

BELLS = ".bells"
# How long a sender trusts its list of bells (seconds): a reader that started
# since then is woken by its own safety poll instead.
RESCAN_EVERY = 1.0
# A sender keeps at most this many bells open; it opens the others at each ring.
MAX_BELLS = 256


def bells_folder(folder):
    return os.path.join(folder, BELLS)


class Bell:
    """The reading end: a pipe of this process's own, removed on close."""

    def __init__(self, folder, owner):
        bells = bells_folder(folder)
        private_folder(bells)
        self.pid = os.getpid()
        self.path = os.path.join(bells, f"{owner}~{uuid.uuid4().hex[:12]}")
        os.mkfifo(self.path, 0o600)
        self.fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        # A writer of its own keeps the pipe from reporting end-of-file,
        # which would leave it readable for ever once a sender closed it.
        self._writer = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)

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
        for fd in (self._writer, self.fd):
            try:
                os.close(fd)
            except OSError:
                pass
        # A forked child closing what it inherited must not remove its parent's pipe.
        if os.getpid() == self.pid:
            try:
                os.unlink(self.path)
            except OSError:
                pass


class Bells:
    """The ringing end: every reader's pipe in the folder, kept open between rings."""

    def __init__(self, folder):
        self.folder = bells_folder(folder)
        self._open = {}  # name -> file descriptor
        self._others = []  # names of the bells past MAX_BELLS, opened at each ring
        self._scanned = None
        self._pid = os.getpid()

    def ring(self):
        if self._pid != os.getpid():
            # Inherited across a fork: the parent's descriptors are its own.
            self._open, self._others, self._scanned, self._pid = {}, [], None, os.getpid()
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
        for name in list(self._open):
            self._drop(name)
        self._scanned = None

    def _drop(self, name):
        fd = self._open.pop(name)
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
            if len(self._open) >= MAX_BELLS:
                self._others.append(name)
                continue
            fd = open_bell(os.path.join(self.folder, name))
            if fd is not None:
                self._open[name] = fd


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
