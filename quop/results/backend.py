"""The file result store the project makes of every file:// URL.

Celery's own, with these changes:

- it stores and reads under plain ids only (quop.results.taskids; a sender
  refuses any other before this store sees it);
- a record is replaced in one rename, not rewritten in place, so a reader
  never sees half of one (Celery's truncates the file and writes it again:
  a reader meanwhile finds it empty, which reads as PENDING, or cut short,
  which fails to decode);
- a chord is joined by its header's last task, as on Redis, not by a
  chord_unlock task polling the header every second: each header task
  counts itself in the chord's counter file under a lock, and the one that
  completes the count runs the body, or fails it at once with the header's
  error and with it whatever is chained after it (with chord_unlock, the
  header's error reached the sender a second before the chord had failed).
  The count to reach is the one the sender works out as it sends the header
  (a group nested in the header counts each of its tasks), kept in a file
  beside the counter; until it is there, a header task only counts;
- a sender waiting for a result, or for the results of a group (joined as
  on Redis: each member's own result is awaited), is woken as soon as a
  worker on this machine writes it (quop.results.wakeup), its polling
  interval left as the safety net.
"""
import contextlib
import fcntl
import logging
import os
import time

from celery import states
from celery.backends.filesystem import FilesystemBackend
from celery.exceptions import TimeoutError
from celery.result import ResultSet

from kombu.utils.encoding import ensure_bytes

from ..folders import PART_SUFFIX, replace_file
from .wakeup import folder_watch
from .taskids import check

# A record is made readable by all, as Celery's open(..., "wb") makes it (the umask applies).
RECORD_MODE = 0o666
# A part file older than this (seconds) is one whose writer died; cleanup removes it.
PART_FILE_AGE = 3600


# The largest chord counter read (bytes): a count of header tasks.
COUNTER_BYTES = 20
# Seconds a wait with no timeout (`celery result`) goes before it asks whether any worker listens.
NO_WORKER_HINT_AFTER = 2.0
# What the file of a chord's size adds to its counter's name.
SIZE_SUFFIX = b".size"
# A chord size no count reaches: the header's tasks only count until the real one is known.
SIZE_UNKNOWN = float("inf")

logger = logging.getLogger(__name__)


def _nested_group_ids(header):
    """The ids of the groups inside a chord's header (a GroupResult), at every depth."""
    found = []
    for member in getattr(header, "results", None) or ():
        if isinstance(member, ResultSet):
            if getattr(member, "id", None):
                found.append(member.id)
            found.extend(_nested_group_ids(member))
    return found


class FileBackend(FilesystemBackend):
    """Celery's file result store, for plain ids, waking its waiters."""

    # Chords are counted by incr, and joined by the header's last task.
    implements_incr = True
    # A group's get waits for its members' results (get_many), not for each one's parents first.
    supports_native_join = True

    def get_key_for_task(self, task_id, key=""):
        return super().get_key_for_task(check(task_id), key)

    def get_key_for_group(self, group_id, key=""):
        return super().get_key_for_group(check(group_id, "group"), key)

    def get_key_for_chord(self, group_id, key=""):
        return super().get_key_for_chord(check(group_id, "chord"), key)

    def set(self, key, value):
        replace_file(self.path, key, ensure_bytes(value), RECORD_MODE)

    def set_chord_size(self, group_id, chord_size):
        replace_file(self.path, self._size_key(group_id), b"%d" % int(chord_size), RECORD_MODE)

    def on_chord_part_return(self, request, state, result, **kwargs):
        group_id = request.group
        if not group_id or not request.chord:
            return
        request.chord = dict(request.chord, chord_size=self._chord_size(group_id))
        # Read before a join removes it: the header's nested groups have sizes of their own.
        header = self.restore_group(group_id)
        super().on_chord_part_return(request, state, result, **kwargs)
        if not os.path.exists(self._filename(self.get_key_for_chord(group_id))):
            # Joined: Celery removed the counter.
            for joined in [group_id, *_nested_group_ids(header)]:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self._filename(self._size_key(joined)))

    def _size_key(self, group_id):
        return self.get_key_for_chord(group_id) + SIZE_SUFFIX

    def _chord_size(self, group_id):
        found = self.get(self._size_key(group_id))
        if found is None:
            return SIZE_UNKNOWN
        if len(found) > COUNTER_BYTES or not found.isdigit():
            raise ValueError(f"the chord size {os.fsdecode(self._filename(self._size_key(group_id)))} "
                             "holds no count; remove it")
        return int(found)

    def incr(self, key):
        """Add one to the counter file `key`, under its lock; the count after it."""
        fd = os.open(self._filename(key), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, RECORD_MODE)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            found = os.read(fd, COUNTER_BYTES + 1)
            if len(found) > COUNTER_BYTES or not (found.isdigit() or found == b""):
                raise ValueError(f"the chord counter {os.fsdecode(self._filename(key))} holds no count; remove it")
            count = int(found or 0) + 1
            # A count never gets shorter: written over the old one, nothing to cut.
            os.pwrite(fd, b"%d" % count, 0)
            return count
        finally:
            os.close(fd)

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
        names = {os.fsencode(self.get_key_for_task(task_id))}
        # Watching starts before the first look, so no write is missed.
        watch = folder_watch(self.path)
        deadline = None if timeout is None else time.monotonic() + timeout
        hint_at = None if timeout is not None else time.monotonic() + NO_WORKER_HINT_AFTER
        while True:
            meta = self.get_task_meta(task_id)
            if on_interval:
                # Once more when ready, as Celery's Redis store does: a failed parent's error (a chord's
                # header's) is raised before the error it caused (the chord's), which is stored at once.
                on_interval()
            if meta["status"] in states.READY_STATES:
                return meta
            if hint_at is not None and time.monotonic() >= hint_at:
                hint_at = None
                self._say_if_no_worker_listens(task_id)
            self._sleep(watch, names, interval, deadline, "The operation timed out.")

    def _say_if_no_worker_listens(self, task_id):
        """One line, where a wait that never ends has no worker on this broker to end it: most often
        a shell without the CELERY_ variables of the worker's (which then waits in silence)."""
        try:
            if self.app.control.ping(timeout=1):
                return
        except Exception:  # noqa: BLE001 (a hint only: the wait goes on whatever the broker says)
            return
        from ..monitor.masking import mask
        logger.warning(
            "task %s is still pending, and no worker answers on the broker %s with the results in %s: start "
            "one, or give this process the CELERY_BROKER_URL and CELERY_RESULT_BACKEND of the worker that "
            "runs it; still waiting", task_id, mask(self.app.conf.broker_url), self.url)

    def get_many(self, task_ids, timeout=None, interval=0.5, no_ack=True, on_message=None, on_interval=None,
                 max_iterations=None, **kwargs):
        """Celery's wait for several results (a group's get), whose sleeps end when one of their files
        is written."""
        waiting = {str(task_id) for task_id in task_ids}
        names = {}
        watch = folder_watch(self.path)
        deadline = None if timeout is None else time.monotonic() + timeout
        rounds = 0
        while True:
            # One look of Celery's own: what is ready, from its cache or from the files.
            for task_id, meta in super().get_many(set(waiting), interval=0, no_ack=no_ack, on_message=on_message,
                                                  max_iterations=1, **kwargs):
                waiting.discard(task_id)
                yield task_id, meta
            if not waiting:
                return
            if on_interval:
                on_interval()
            for task_id in waiting.difference(names):
                names[task_id] = os.fsencode(self.get_key_for_task(task_id))
            self._sleep(watch, {names[task_id] for task_id in waiting}, interval, deadline,
                        f"Operation timed out ({timeout})")
            rounds += 1
            if max_iterations and rounds >= max_iterations:
                return

    @staticmethod
    def _sleep(watch, names, interval, deadline, timed_out):
        """Sleep up to `interval` until one of the files `names` is written; TimeoutError past `deadline`."""
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            raise TimeoutError(timed_out)
        watch.sleep(names, interval if left is None else min(interval, left))
