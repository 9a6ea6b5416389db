"""Task ids as names: the file result store makes each id a file name.

Celery's file result store keeps a task's result in the file
celery-task-meta-ID in its folder, so an id such as "../x" names a file
elsewhere, and one of 300 characters no file at all. Celery's own ids are
UUIDs; a caller may choose its own (apply_async(task_id=...)), and a
message may come from anyone who can write to the broker. So an id must be
a plain name, whatever the result store (an id that a Redis store would take
still names no file on a worker whose store is the file one), and is checked
three times:

- by the sender (PlainIdsAMQP, part of the application's message builder),
  which refuses to build the message, so nothing is sent and the caller
  learns at once instead of waiting for ever;
- by the file result store (quop.results.backend.FileBackend, which the
  project makes of every file:// URL), which refuses to read or write under
  any other task, group or chord id;
- by the worker (strategy, the execution strategy of every task), which
  drops a message that carries one anyway (from another program) before
  anything of it runs or is stored, with one line in its log: a worker of
  any pool keeps running.
"""
import logging
import re
from uuid import UUID

from celery.app.amqp import AMQP
from celery.worker.strategy import default

logger = logging.getLogger(__name__)

MAX_LENGTH = 200
_PLAIN = re.compile(r"[A-Za-z0-9_\-][A-Za-z0-9_.\-]{0,%d}\Z" % (MAX_LENGTH - 1))
RULE = (
    f"a task id must be 1 to {MAX_LENGTH} letters, digits, '-', '_' or '.', not starting with '.' "
    "(the file result store makes it a file name); leave the id to Celery, which makes a UUID, "
    "or choose one of that form"
)
QUOTED = 60


class TaskIdRefused(ValueError):
    """A task, group or chord id that is not a plain name; nothing is stored under it."""


def refusal(task_id, what="task"):
    """Why `task_id` cannot be used, or None when it is a plain name."""
    if isinstance(task_id, UUID):
        return None
    if isinstance(task_id, str) and _PLAIN.match(task_id):
        return None
    if isinstance(task_id, str):
        shown = task_id if len(task_id) <= QUOTED else task_id[:QUOTED] + "..."
        return f"the {what} id {shown!r} ({len(task_id)} characters) is not a plain name; {RULE}"
    return f"the {what} id is {type(task_id).__name__}, not text; {RULE}"


def check(task_id, what="task"):
    reason = refusal(task_id, what)
    if reason is not None:
        raise TaskIdRefused(reason)
    return task_id


def _message_id(message, body):
    headers = message.headers or {}
    if "task" in headers:
        return headers.get("id")
    # Protocol 1 carries the id in the body.
    return body.get("id") if isinstance(body, dict) else None


def strategy(task, app, consumer, **options):
    """Celery's default strategy, refusing messages whose task id is not a plain name."""
    handle = default(task, app, consumer, **options)
    connection_errors = consumer.connection_errors

    def checked(message, body, ack, reject, callbacks, **more):
        task_id = _message_id(message, body)
        reason = None if task_id is None else refusal(task_id)
        if reason is None:
            # A message without an id is Celery's to refuse.
            return handle(message, body, ack, reject, callbacks, **more)
        logger.error("task %s refused and dropped: %s", task.name, reason)
        reject(logger, connection_errors, False)

    return checked


class PlainIdsAMQP(AMQP):
    """Celery's message builder, refusing a task id that is not a plain name before anything is sent."""

    def as_task_v2(self, task_id, *args, **kwargs):
        return super().as_task_v2(check(task_id), *args, **kwargs)

    def as_task_v1(self, task_id, *args, **kwargs):
        return super().as_task_v1(check(task_id), *args, **kwargs)
