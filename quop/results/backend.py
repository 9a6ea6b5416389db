"""The file result store the project makes of every file:// URL.

Celery's own, with two changes: it stores and reads under plain ids only
(quop.results.taskids; a sender refuses any other before this store sees
it), and a sender waiting for a result is woken as soon as a worker on this
machine writes it (quop.results.wakeup), its polling interval left as the
safety net.
"""
import os
import time

from celery import states
from celery.backends.filesystem import FilesystemBackend
from celery.exceptions import TimeoutError

from .wakeup import folder_watch
from .taskids import check


class FileBackend(FilesystemBackend):
    """Celery's file result store, for plain ids, waking its waiters."""

    def get_key_for_task(self, task_id, key=""):
        return super().get_key_for_task(check(task_id), key)

    def get_key_for_group(self, group_id, key=""):
        return super().get_key_for_group(check(group_id, "group"), key)

    def get_key_for_chord(self, group_id, key=""):
        return super().get_key_for_chord(check(group_id, "chord"), key)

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
