"""Task arguments as monitors see them: URLs without their user names and passwords.

The sender writes a short text of each task's arguments (argsrepr and
kwargsrepr) into the message headers and into its task-sent event; the
worker repeats it in its task-received event, and `celery inspect active`,
`scheduled`, `reserved` and `query_task` return the arguments themselves.
Flower and `celery events` show all of it to anyone watching. A URL given
with `user:password@` would show its password there, so every string is
masked before it is shown: the userinfo of each URL-looking piece is
replaced by `***`, as the download task's own errors write it. Each string
is masked before the text is built and cut, so a cut never leaves part of
a password. The arguments themselves are left alone: the task still sees,
and refuses, what was sent.

The masking itself is quop.monitor.masking's.
"""
from functools import cached_property

from celery.app.amqp import AMQP
from celery.utils.saferepr import saferepr
from celery.worker.request import Request

from .masking import mask, masked

__all__ = ("mask", "masked", "MaskingAMQP", "MaskingRequest")


class MaskingAMQP(AMQP):
    """Celery's message builder, writing argument texts built from masked arguments."""

    def as_task_v2(self, task_id, name, args=None, kwargs=None, *more, argsrepr=None, kwargsrepr=None, **options):
        if argsrepr is None:
            argsrepr = self._argument_text(args or (), self.argsrepr_maxsize)
        if kwargsrepr is None:
            kwargsrepr = self._argument_text(kwargs or {}, self.kwargsrepr_maxsize)
        # A text the caller gave is masked as it stands.
        return super().as_task_v2(task_id, name, args, kwargs, *more,
                                  argsrepr=mask(argsrepr), kwargsrepr=mask(kwargsrepr), **options)

    @cached_property
    def _repr_options(self):
        # Celery 5.6 and later let the settings choose how deep the text goes.
        # Read once: a settings lookup costs a tenth of a send.
        levels = self.app.conf.get("task_repr_maxlevels")
        return {} if levels is None else {"maxlevels": levels}

    def _argument_text(self, value, maxsize):
        return saferepr(masked(value), maxsize, **self._repr_options)


class MaskingRequest(Request):
    """A task as the worker holds it, showing monitors only masked arguments.

    `celery inspect` (active, scheduled, reserved, query_task) returns
    info(); the task-received event and the log carry the argument texts,
    which a sender other than this project's may have left unmasked.
    """

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._argsrepr = mask(self._argsrepr)
        self._kwargsrepr = mask(self._kwargsrepr)

    def info(self, safe=False):
        shown = super().info(safe)
        shown["args"] = masked(shown["args"])
        shown["kwargs"] = masked(shown["kwargs"])
        return shown
