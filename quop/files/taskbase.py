"""The base class of the file tasks: a time limit they report, and a cap on restarts.

A message is acknowledged after its task ran and given back when the worker
process dies under it, so a broker that can redeliver runs it again. An input
that kills the process every time (memory, a signal) would run for ever, so
each start is counted in the result backend's key-value store, keyed by the
task id, where every worker process sees it: a message that has started
QUOP_TASK_MAX_STARTS times without finishing fails instead of running again.
The count is removed when the task ends, however it ends.

Time limits sent with a message (send_task's time_limit and soft_time_limit)
are bounded as the environment's are: a message asking for none at all
(inf), for ages (1e30), a negative or NaN limit gets the worker's limits in
its pool, and fails with TimeLimitRefused instead of running.

A worker killed after the result was stored and before the message was
acknowledged has the message delivered again: a task whose id already has a
stored SUCCESS is not run again, and answers with that result (which the
backend then keeps as it is).
"""
import hashlib
import inspect
import logging
import math

from celery import Task, states
from celery.backends.base import BaseKeyValueStoreBackend
from celery.exceptions import SoftTimeLimitExceeded
from django.conf import settings

from quop.monitor.redact import MaskingRequest

from . import attempts, records
from .errors import TaskAbandoned, TaskTimedOut, TimeLimitRefused
from .storage import Root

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


def time_limits_refused(limits):
    """Whether a message's (hard, soft) time limits are outside the bounds of the environment's.

    None or 0 means the worker's own limit, as in Celery.
    """
    try:
        hard, soft = limits or (None, None)
    except (TypeError, ValueError):
        return True
    return not all(
        limit is None or limit == 0 or (
            isinstance(limit, (int, float)) and not isinstance(limit, bool)
            and math.isfinite(limit) and 0 < limit <= settings.WEEK)
        for limit in (hard, soft))


class BoundedRequest(MaskingRequest):
    """The worker's view of a message: limits out of bounds never reach the pool's timers."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if time_limits_refused(self.time_limits):
            self.time_limits = (None, None)


def _stored_success(backend, task_id):
    """The (True, result) of a SUCCESS already stored under the task id; (False, None) otherwise."""
    meta = backend.get_task_meta(task_id, cache=False)
    if meta.get("status") == states.SUCCESS:
        return True, meta.get("result")
    return False, None


class FileTask(Task):
    abstract = True
    # As the application's base task has them (see quop/__init__.py), with
    # the message's time limits bounded.
    Request = BoundedRequest
    Strategy = "quop.results.taskids:strategy"

    def __call__(self, *args, **kwargs):
        request = self.request
        if time_limits_refused(request.timelimit):
            hard, soft = request.timelimit if isinstance(request.timelimit, (list, tuple)) \
                and len(request.timelimit) == 2 else (request.timelimit, None)
            raise TimeLimitRefused(
                f"task {self.name!r} (id {request.id}) was sent with the time limits {hard!r} "
                f"(time_limit) and {soft!r} (soft_time_limit); each must be a number greater than 0 "
                f"and at most {settings.WEEK} seconds (a week), as QUOP_TASK_TIME_LIMIT is: send it "
                "without them to take the worker's limits, or with smaller ones")
        if request.called_directly or request.is_eager or request.id is None:
            # Nothing to count and no result to store, so no result store is made: making one
            # (a thread's first) reads every installed package's metadata, where a shortage of
            # open files would escape the task's one-line errors.
            return self._run_in_limits(args, kwargs)
        backend = self.backend
        if not isinstance(backend, BaseKeyValueStoreBackend):
            return self._run_in_limits(args, kwargs)
        try:
            done, result = _stored_success(backend, request.id)
        except Exception as error:
            logger.warning("task %s: stored result not read (%s: %s)", request.id, type(error).__name__, error)
            done, result = False, None
        if done:
            logger.info("task %s: its result is stored already, so it is not run again", request.id)
            return result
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
                # The last attempt that died left its work too, and none follows this one.
                try:
                    self.remove_leftovers(args, kwargs)
                except OSError as error:
                    logger.warning("task %s: leftovers not removed (%s)", request.id, error)
                raise TaskAbandoned(
                    f"task {self.name!r} (id {request.id}) has started {starts - 1} times without "
                    f"finishing, QUOP_TASK_MAX_STARTS={allowed}: its worker process died each time "
                    "(memory, a signal, a lost machine), so it is not run again; see the worker's "
                    "log for why, and change the input or the worker"
                )
            if starts > 1:
                # An earlier attempt started and did not finish: what it left goes.
                request.quop_again = True
                self.remove_leftovers(args, kwargs)
            return self._run_in_limits(args, kwargs)
        finally:
            try:
                backend.delete(key)
            except Exception as error:
                logger.warning("task %s: start count not removed (%s: %s)", request.id, type(error).__name__, error)

    def remove_leftovers(self, args, kwargs):
        """Remove what attempts of this task that died left: staging folders at the top of the
        root, part files beside the destination."""
        with Root() as root:
            attempts.sweep(root.fd)
            try:
                destination = inspect.signature(self.run).bind(*args, **kwargs).arguments["destination"]
                place = root.locate(destination, "destination")
            except (TypeError, KeyError, ValueError, OSError):
                return  # none, a folder that is not there, or a path the task refuses
            with place:
                attempts.sweep(place.fd)

    def after_return(self, status, retval, task_id, args, kwargs, einfo):
        # The result is stored by now: the record of a finished attempt has served.
        if task_id is not None:
            records.forget(task_id)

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
