"""A sender waiting for a result file is woken when a worker writes it.

Celery reads its file result store by polling: look for the result file,
sleep `interval`, look again. On Linux a waiter instead sleeps on an inotify
watch of the results folder (through inotify_simple) and wakes when the file
it waits for is closed after writing or renamed into place. The poll stays as the safety net: a
folder on a network mount (whose remote writes inotify does not see), a
system without inotify, or a user out of inotify instances only waits as
long as Celery always did.

A process keeps one watch per folder for its life: closing an inotify
instance waits for the kernel (milliseconds), too slow to pay per result.
One thread at a time sleeps on it; another thread waiting meanwhile polls,
so a wake-up another thread read delays a result, never loses it. A forked
child makes a watch of its own, never reading its parent's.
"""
import math
import os
import threading
import time

try:
    from inotify_simple import INotify, flags
except ImportError:  # not Linux: the poll alone
    INotify = flags = None

# Folders a process watches at most; waits on others poll.
MAX_WATCHES = 16


class FolderWatch:
    """This process's watch of one folder; without one (no folder given, or
    none can be made), sleeps are plain."""

    def __init__(self, folder):
        self.pid = os.getpid()
        self.inotify = None
        # Set when the kernel ended the watch (its folder went), so that it
        # is made again once the folder is back; one that could not be made
        # is not tried again on every wait.
        self.ended = False
        self._lock = threading.Lock()
        if INotify is None or folder is None:
            return
        try:
            inotify = INotify(nonblocking=True)
        except OSError:  # out of inotify instances, say
            return
        try:
            inotify.add_watch(folder, flags.CLOSE_WRITE | flags.MOVED_TO | flags.ONLYDIR)
        except OSError:
            inotify.close()
            return
        self.inotify = inotify

    def sleep(self, names, seconds):
        """Sleep up to `seconds`, ending early when one of the files `names`
        (a set of bytes) is written; True when it was (or may have been)."""
        seconds = max(seconds, 0)
        if self.inotify is None or not self._lock.acquire(blocking=False):
            time.sleep(seconds)
            return False
        try:
            wanted = {os.fsdecode(name) for name in names}
            deadline = time.monotonic() + seconds
            while self.inotify is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                if self._written(wanted, self.inotify.read(timeout=math.ceil(left * 1000))):
                    return True
            # The watch ended with its folder.
            time.sleep(max(deadline - time.monotonic(), 0))
            return False
        finally:
            self._lock.release()

    def _written(self, names, events):
        found = False
        for event in events:
            if event.mask & flags.Q_OVERFLOW:
                found = True
            elif event.mask & flags.IGNORED:
                self.ended = True
                self.close()
            elif event.name in names:
                found = True
        return found

    def close(self):
        if self.inotify is not None:
            self.inotify.close()
            self.inotify = None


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

