"""The file result store the project makes of every file:// URL.

Celery's own, with three changes: it stores and reads under plain ids only
(quop.results.taskids; a sender refuses any other before this store sees
it); a record is replaced in one rename, not rewritten in place, so a
reader never sees half of one (Celery's truncates the file and writes it
again: a reader meanwhile finds it empty, which reads as PENDING, or cut
short, which fails to decode); and a sender waiting for a result is woken
as soon as a worker on this machine writes it (quop.results.wakeup), its
polling interval left as the safety net.
"""
import os
import time

from celery import states
from celery.backends.filesystem import FilesystemBackend
from celery.exceptions import TimeoutError

from kombu.utils.encoding import ensure_bytes

from ..folders import PART_SUFFIX, replace_file
from .wakeup import folder_watch
from .taskids import check

# A record is made readable by all, as Celery's open(..., "wb") makes it (the umask applies).
RECORD_MODE = 0o666
# A part file older than this (seconds) is one whose writer died; cleanup removes it.
PART_FILE_AGE = 3600


class FileBackend(FilesystemBackend):
    """Celery's file result store, for plain ids, waking its waiters."""

    def get_key_for_task(self, task_id, key=""):
        return super().get_key_for_task(check(task_id), key)

    def get_key_for_group(self, group_id, key=""):
        return super().get_key_for_group(check(group_id, "group"), key)

    def get_key_for_chord(self, group_id, key=""):
        return super().get_key_for_chord(check(group_id, "chord"), key)

    def set(self, key, value):
        replace_file(self.path, key, ensure_bytes(value), RECORD_MODE)

    def cleanup(self):
        """Celery's clean-up of expired records, and of the part files of writers that died."""
        super().cleanup()
        cutoff = time.time() - PART_FILE_AGE
        suffix = os.fsencode(PART_SUFFIX)
        for name in os.listdir(self.path):
            if name.startswith(b".") and name.endswith(suffix):
                path = os.path.join(self.path, name)
                try:
                    if os.lstat(path).st_mtime < cutoff:
                        os.unlink(path)
                except FileNotFoundError:
                    pass

    def wait_for(self, task_id, timeout=None, interval=0.5, no_ack=True, on_interval=None):
        """Celery's wait, whose sleeps end when the result file is written."""
        self._ensure_not_eager()
        name = os.fsencode(self.get_key_for_task(task_id))
        deadline = None if timeout is None else time.monotonic() + timeout
        # Watching starts before the first look, so no write is missed.
        watch = folder_watch(self.path)
        while True:
            meta = self.get_task_meta(task_id)
            if meta["status"] in states.READY_STATES:
                return meta
            if on_interval:
                on_interval()
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise TimeoutError("The operation timed out.")
            watch.sleep(name, interval if left is None else min(interval, left))
