"""The base class of the file tasks: a time limit they report, and a cap on restarts.

A message is acknowledged after its task ran and given back when the worker
process dies under it, so a broker that can redeliver runs it again. An input
that kills the process every time (memory, a signal) would run for ever, so
each start is counted in the result backend's key-value store, keyed by the
task id, where every worker process sees it: a message that has started
QUOP_TASK_MAX_STARTS times without finishing fails instead of running again.
The count is removed when the task ends, however it ends.
"""
import hashlib
import logging

from celery import Task
from celery.backends.base import BaseKeyValueStoreBackend
from celery.exceptions import SoftTimeLimitExceeded
from django.conf import settings

from .errors import TaskAbandoned, TaskTimedOut

COUNTER_PREFIX = "quop-starts-"

logger = logging.getLogger(__name__)


def counter_key(task_id):
    # The id comes from the message: a digest keeps the key a plain name in
    # any store (the file backend makes it a file name, and takes bytes).
    return (COUNTER_PREFIX + hashlib.sha256(task_id.encode()).hexdigest()).encode()


def _count_start(backend, key):
    """This start's number, 1 for the first; None where the store cannot count."""
    try:
        starts = int(backend.incr(key))
        expires = getattr(backend, "expires", None)
        if expires:
            backend.expire(key, expires)
        return starts
    except NotImplementedError:
        # Only one worker holds a message at a time, so read-then-write is
        # enough where the store has no increment (the file backend).
        starts = int(backend.get(key) or 0) + 1
        backend.set(key, str(starts))
        return starts


class FileTask(Task):
    abstract = True

    def __call__(self, *args, **kwargs):
        request = self.request
        backend = self.backend
        if request.called_directly or request.is_eager or request.id is None \
                or not isinstance(backend, BaseKeyValueStoreBackend):
            return self._run_in_limits(args, kwargs)
        key = counter_key(request.id)
        try:
            starts = _count_start(backend, key)
        except Exception as error:
            # Without the store there is no count; the task still runs, and
            # its result will not be stored either.
            logger.warning("task %s: starts not counted (%s: %s)", request.id, type(error).__name__, error)
            return self._run_in_limits(args, kwargs)
        try:
            allowed = settings.QUOP_TASK_MAX_STARTS
            if starts > allowed:
                raise TaskAbandoned(
                    f"task {self.name!r} (id {request.id}) has started {starts - 1} times without "
                    f"finishing, QUOP_TASK_MAX_STARTS={allowed}: its worker process died each time "
                    "(memory, a signal, a lost machine), so it is not run again; see the worker's "
                    "log for why, and change the input or the worker"
                )
            return self._run_in_limits(args, kwargs)
        finally:
            try:
                backend.delete(key)
            except Exception as error:
                logger.warning("task %s: start count not removed (%s: %s)", request.id, type(error).__name__, error)

    def _run_in_limits(self, args, kwargs):
        try:
            return super().__call__(*args, **kwargs)
        except SoftTimeLimitExceeded:
            hard, soft = self.request.timelimit or (None, None)
            limit = soft or self.soft_time_limit or settings.QUOP_TASK_SOFT_TIME_LIMIT
            raise TaskTimedOut(
                f"task {self.name!r} (id {self.request.id}) ran past its soft time limit of "
                f"{limit:g} seconds and was stopped; give it less work "
                "or raise QUOP_TASK_SOFT_TIME_LIMIT (and QUOP_TASK_TIME_LIMIT above it)"
            ) from None
