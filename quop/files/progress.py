"""Progress of long work, reported as the running task's state.

    progress = Progress(total)    # bytes expected, or None when unknown
    progress.add(count)           # after each chunk

A worker's task shows the state "PROGRESS" with {"done": bytes, "total":
bytes or None} in its result, so that AsyncResult.state and .info tell a
client how far it is. Short work reports nothing, and long work at most a
couple of times a second: each report is a write to the result backend,
and an event for monitors when task events are on.
"""
import logging
from time import monotonic

from celery import current_task
from celery.exceptions import SoftTimeLimitExceeded

STATE = "PROGRESS"
EVENT = "task-progress"
# Work that ends before this many seconds never reports.
FIRST_AFTER = 0.5
# The least time between two reports.
EVERY = 0.5

logger = logging.getLogger(__name__)


def _worker_task():
    """The task running in this worker, or None: called directly, run eagerly, or no task."""
    task = current_task._get_current_object()
    if task is None:
        return None
    request = task.request
    if request.id is None or request.called_directly or request.is_eager:
        return None
    return task


class Progress:
    """Counts the bytes done and reports them now and then through the current task."""

    def __init__(self, total=None):
        self.total = total
        self.done = 0
        self._task = _worker_task()
        self._next = monotonic() + FIRST_AFTER if self._task is not None else None
        self._failed = False

    def add(self, count):
        self.done += count
        if self._next is not None and monotonic() >= self._next:
            self._report()

    def shown(self):
        if self.total is None:
            return f"{self.done} bytes so far"
        return f"{self.done} of {self.total} bytes"

    def _report(self):
        # Set the next time first, so a slow backend does not turn into a report per chunk.
        self._next = monotonic() + EVERY
        try:
            self._task.update_state(state=STATE, meta={"done": self.done, "total": self.total})
            if self._task.app.conf.worker_send_task_events:
                # The same report as an event: Flower shows it as the task's state,
                # and the text in its Result column until the real result comes.
                self._task.send_event(EVENT, done=self.done, total=self.total, result=self.shown())
        except SoftTimeLimitExceeded:
            raise
        except Exception as error:
            # A report is a courtesy: the work goes on, and one line in the log says why
            # the state stands still.
            if not self._failed:
                self._failed = True
                logger.warning(
                    "task %s: progress not reported (%s: %s); the work goes on",
                    self._task.request.id, type(error).__name__, error,
                )
