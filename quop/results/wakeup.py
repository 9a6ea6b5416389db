"""A sender waiting for a result file is woken when a worker writes it.

Celery reads its file result store by polling: look for the result file,
sleep `interval`, look again. On Linux a waiter instead sleeps on an inotify
watch of the results folder and wakes when the file it waits for is closed
after writing or renamed into place. The poll stays as the safety net: a
folder on a network mount (whose remote writes inotify does not see), a
system without inotify, or a user out of inotify instances only waits as
long as Celery always did.

A process keeps one watch per folder for its life: closing an inotify
instance waits for the kernel (milliseconds), too slow to pay per result.
One thread at a time sleeps on it; another thread waiting meanwhile polls,
so a wake-up another thread read delays a result, never loses it. A forked
child makes a watch of its own, never reading its parent's.
"""
import ctypes
import ctypes.util
import errno
import os
import select
import struct
import sys
import threading
import time

# From <sys/inotify.h>.
IN_CLOSE_WRITE = 0x00000008
IN_MOVED_TO = 0x00000080
IN_Q_OVERFLOW = 0x00004000
IN_IGNORED = 0x00008000
IN_ONLYDIR = 0x01000000
IN_NONBLOCK = os.O_NONBLOCK
IN_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_EVENT = struct.Struct("iIII")  # wd, mask, cookie, len; the name follows
_READ_SIZE = 64 * 1024
# Folders a process watches at most; waits on others poll.
MAX_WATCHES = 16


def _load_libc():
    if not sys.platform.startswith("linux"):
        return None
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
        init, add = libc.inotify_init1, libc.inotify_add_watch
    except (OSError, AttributeError):
        return None
    init.argtypes, init.restype = [ctypes.c_int], ctypes.c_int
    add.argtypes, add.restype = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32], ctypes.c_int
    return libc


_libc = _load_libc()


class FolderWatch:
    """This process's watch of one folder; without one (no folder given, or
    none can be made), sleeps are plain."""

    def __init__(self, folder):
        self.pid = os.getpid()
        self.fd = -1
        # Set when the kernel ended the watch (its folder went), so that it
        # is made again once the folder is back; one that could not be made
        # is not tried again on every wait.
        self.ended = False
        self._lock = threading.Lock()
        if _libc is None or folder is None:
            return
        fd = _libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if fd < 0:
            return
        mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR
        if _libc.inotify_add_watch(fd, folder, mask) < 0:
            os.close(fd)
            return
        self.fd = fd

    def sleep(self, name, seconds):
        """Sleep up to `seconds`, ending early when the file `name` (bytes)
        is written; True when it was (or may have been)."""
        seconds = max(seconds, 0)
        if self.fd < 0 or not self._lock.acquire(blocking=False):
            time.sleep(seconds)
            return False
        try:
            deadline = time.monotonic() + seconds
            while self.fd >= 0:
                readable, _, _ = select.select([self.fd], [], [], max(deadline - time.monotonic(), 0))
                if not readable:
                    return False
                if self._written(name):
                    return True
            # The watch ended with its folder.
            time.sleep(max(deadline - time.monotonic(), 0))
            return False
        finally:
            self._lock.release()

    def _written(self, name):
        try:
            data = os.read(self.fd, _READ_SIZE)
        except OSError as error:
            if error.errno in (errno.EAGAIN, errno.EINTR):
                return False
            raise
        found, offset = False, 0
        while offset + _EVENT.size <= len(data):
            _, mask, _, length = _EVENT.unpack_from(data, offset)
            start = offset + _EVENT.size
            if mask & IN_Q_OVERFLOW:
                found = True
            elif mask & IN_IGNORED:
                self.ended = True
                self.close()
            elif data[start:start + length].rstrip(b"\0") == name:
                found = True
            offset = start + length
        return found

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


_watches = {}
_watches_lock = threading.Lock()


def _forget_parents_watches():
    # The parent's lock may have been held by a thread that is not here.
    global _watches_lock
    _watches_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_parents_watches)


def folder_watch(folder):
    """This process's watch of `folder`, made on first use; remade after a
    fork, or when it ended and the folder is back."""
    key = os.fsencode(folder)
    with _watches_lock:
        watch = _watches.get(key)
        if watch is not None and watch.pid == os.getpid() and not (watch.ended and os.path.isdir(key)):
            return watch
        if watch is not None:
            # Inherited or ended: never read again.
            watch.close()
        elif len(_watches) >= MAX_WATCHES:
            return FolderWatch(None)
        watch = _watches[key] = FolderWatch(key)
        return watch

