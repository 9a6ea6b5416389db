"""Task arguments as monitors see them: URLs without their user names and passwords.

The sender writes a short text of each task's arguments (argsrepr and
kwargsrepr) into the message headers and into its task-sent event; the
worker repeats it in its task-received event, and Flower and
`celery events` show it to anyone watching. A URL given with
`user:password@` would show its password there, so the text has the
userinfo of every URL-looking piece replaced by `***`, as the download
task's own errors write it. The arguments themselves are left alone:
the task still sees, and refuses, what was sent.
"""
import re

from celery.app.amqp import AMQP

# "scheme://" then the userinfo, up to the last "@" before the host's end.
_USERINFO = re.compile(r"(?i)\b([a-z][a-z0-9+.\-]*://)[^/?#\s]*@")


def mask(text):
    """`text` with the userinfo of each URL in it replaced by ***."""
    if not isinstance(text, str) or "@" not in text:
        return text
    return _USERINFO.sub(r"\1***@", text)


class MaskingAMQP(AMQP):
    """Celery's message builder, masking URLs' userinfo in the argument texts it writes."""

    def as_task_v2(self, *args, **kwargs):
        message = super().as_task_v2(*args, **kwargs)
        for name in ("argsrepr", "kwargsrepr"):
            if name in message.headers:
                message.headers[name] = mask(message.headers[name])
        if message.sent_event:
            for name in ("args", "kwargs"):
                message.sent_event[name] = mask(message.sent_event.get(name))
        return message
