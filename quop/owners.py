"""Owners: who holds something (a broker's messages, a task's work in progress), alive while it holds a lock.

An owner is a folder "<owners>/<id>/" named by a random id, with a file
"lock" in it that the owner's process holds under flock(LOCK_EX) for the
owner's life. The kernel drops the lock when that process ends, however it
ends, so any process of the host that can open the folder can tell whether
the owner is alive: in another PID namespace (a container), with or without
/proc, and a process id given out again cannot pass for it. No one judges
an owner by a process id.

A folder appears under its name only once its lock is held (it is made
under a hidden name and renamed). Whoever finds an owner dead holds its
lock while it returns what the owner held, so that happens once. A forked
child does not hold its parent's owners: it closes their locks as it starts.

Every step below the owners folder goes through descriptors opened without
following links: a link planted as "<owners>/<id>" is never taken for an
owner, and nothing in the folder it points to is touched.
"""
import contextlib
import errno
import logging
import os
import re
import secrets
import stat
import time
import weakref

import fcntl

from .folders import private_folder

logger = logging.getLogger("quop.owners")

ID = re.compile(r"[0-9a-f]{16}\Z", re.ASCII)
LOCK = "lock"
# What an owner judged is.
ALIVE, DEAD, NO_LOCK = "alive", "dead", "no lock"
CLOEXEC = getattr(os, "O_CLOEXEC", 0)
OPEN_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | CLOEXEC
FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | CLOEXEC
# Errors of a filesystem that has no locks (some network mounts).
NO_LOCKS = {errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS, errno.EINVAL}

_owners = weakref.WeakSet()  # this process's owners, whose locks a forked child closes
_told = set()  # filesystems (st_dev) already reported as having no locks


class Owner:
    """An owner of this process in the folder `owners`: its folder made and its lock held."""

    def __init__(self, owners):
        self.owners = os.fspath(owners)
        self.id = secrets.token_hex(8)
        self.folder = os.path.join(self.owners, self.id)
        self.pid = os.getpid()
        self._fd = None
        self.hold()
        _owners.add(self)

    def mine(self):
        """False in a forked child, which must leave its parent's owner alone."""
        return self.pid == os.getpid() and self._fd is not None

    def hold(self):
        """Make the folder with its lock held; again if someone removed it."""
        self._close()
        private_folder(self.owners)
        making = f".{self.id}.new"
        with open_folder(self.owners) as parent:
            os.mkdir(making, 0o700, dir_fd=parent)
            fd = None
            try:
                with open_folder(making, parent) as folder:
                    fd = os.open(LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | CLOEXEC, 0o600, dir_fd=folder)
                hold_lock(fd, self.owners, blocking=False)
                os.rename(making, self.id, src_dir_fd=parent, dst_dir_fd=parent)
            except OSError:
                # Short of descriptors, say: the half-made folder goes, not left for ever.
                if fd is not None:
                    os.close(fd)
                _remove_half_made(making, parent)
                raise
        self._fd = fd

    def release(self):
        """End the owner: its folder goes when it holds nothing more (else others return what is left)."""
        if not self.mine():
            return
        end(self.folder)
        self._close()

    def _close(self):
        if self._fd is not None:
            with contextlib.suppress(OSError):
                os.close(self._fd)
            self._fd = None

    def _forked(self):
        # The child's copy of the descriptor goes; the parent's lock stays.
        self._close()


def _remove_half_made(name, parent):
    """Remove the folder `name` in `parent`, and the lock file it may hold, as far as they are there."""
    with contextlib.suppress(OSError):
        with open_folder(name, parent) as folder:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(LOCK, dir_fd=folder)
    with contextlib.suppress(OSError):
        os.rmdir(name, dir_fd=parent)


def _after_fork_in_child():
    for owner in list(_owners):
        owner._forked()


os.register_at_fork(after_in_child=_after_fork_in_child)


@contextlib.contextmanager
def open_folder(path, dir_fd=None):
    """A descriptor of the folder `path` (relative to `dir_fd`), refused when `path` is a link."""
    fd = os.open(path, FOLDER_FLAGS, dir_fd=dir_fd)
    try:
        yield fd
    finally:
        os.close(fd)


def hold_lock(fd, folder, blocking=True):
    """flock(LOCK_EX) on `fd`; where `folder`'s filesystem has no locks, said once and carried on without.

    Raises BlockingIOError when `blocking` is False and another holds the lock.
    """
    try:
        fcntl.flock(fd, fcntl.LOCK_EX if blocking else fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as error:
        if error.errno not in NO_LOCKS:
            raise
        say_no_locks(folder, error)


def say_no_locks(folder, error):
    try:
        device = os.stat(folder).st_dev
    except OSError:
        device = folder
    if device not in _told:
        _told.add(device)
        logger.warning("%s has no file locks (%s): what a killed process held there is not given back "
                       "by itself; keep this folder on a local filesystem", folder, error.strerror)


@contextlib.contextmanager
def judged(folder):
    """The owner whose folder is `folder`: ALIVE, NO_LOCK, or DEAD with its lock held here until the end.

    An owner that cannot be tested (its lock not readable by this user, a
    filesystem without locks) is ALIVE: what may be alive is never taken;
    so is a `folder` that is a link or no folder, which no owner makes.
    """
    with judged_folder(folder) as (found, _):
        yield found


@contextlib.contextmanager
def judged_folder(folder):
    """As judged, with a descriptor of the owner's folder (None unless DEAD or NO_LOCK)."""
    parent, name = os.path.split(os.fspath(folder))
    try:
        with open_folder(parent or ".") as parent_fd:
            fd = os.open(name, FOLDER_FLAGS, dir_fd=parent_fd)
    except FileNotFoundError:
        yield NO_LOCK, None
        return
    except OSError:
        yield ALIVE, None
        return
    try:
        with _locked(fd) as found:
            yield found, (None if found == ALIVE else fd)
    finally:
        os.close(fd)


@contextlib.contextmanager
def _locked(folder_fd):
    try:
        fd = os.open(LOCK, OPEN_FLAGS, dir_fd=folder_fd)
    except FileNotFoundError:
        yield NO_LOCK
        return
    except OSError:
        yield ALIVE
        return
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            yield ALIVE
            return
        yield DEAD
    finally:
        os.close(fd)


def alive(folder):
    """True while the owner of `folder` holds its lock (or cannot be tested); False once it is free or gone."""
    with judged(folder) as found:
        return found == ALIVE


def end(folder):
    """Remove an owner's folder, lock and all (the caller holds the lock); a link there is left alone."""
    parent, name = os.path.split(os.fspath(folder))
    with contextlib.suppress(OSError), open_folder(parent or ".") as parent_fd:
        with contextlib.suppress(OSError), open_folder(name, parent_fd) as fd:
            os.unlink(LOCK, dir_fd=fd)
        os.rmdir(name, dir_fd=parent_fd)


def remove_dead(folder, older_than):
    """Remove the folders of dead owners in `folder` not changed for `older_than` seconds."""
    try:
        names = [name for name in os.listdir(folder) if ID.match(name)]
    except OSError:
        return
    now = time.time()
    for name in names:
        path = os.path.join(folder, name)
        try:
            found = os.lstat(path)
        except OSError:
            continue
        if not stat.S_ISDIR(found.st_mode) or now - found.st_mtime <= older_than:
            continue  # a link or a file is no owner's
        with judged(path) as state:
            if state != ALIVE:
                end(path)
