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

A userinfo is masked however it may be read. Python's parser ends the
authority at the first "/", "?" or "#" (so "u:p w@h" is a userinfo); a
reader, or the sender who forgot to percent-encode, may have meant a
password with "/", "?" or "#" in it, running to the first space. From each
"scheme:" or "//", everything up to the last "@" before the later of those
two ends is masked. This hides more than a URL's userinfo now and then
("https://host/a/@b" shows as "https://***@b"), never less.
"""
import re
from functools import cached_property

from celery.app.amqp import AMQP
from celery.utils.saferepr import saferepr
from celery.worker.request import Request

HIDDEN = "***"
# Where a userinfo may begin: after "scheme:" and any slashes ("https:/u:p@h"
# and "https:\\u:p@h" are https://u:p@h to a browser), or after "//" (a
# scheme-relative URL).
_START = re.compile(r"(?i)\b[a-z][a-z0-9+.\-]{0,31}:[/\\]*|[/\\]{2,}")
_PARSER_END = re.compile(r"[/?#]")
_SPACE = re.compile(r"\s")
# Nesting deeper than this is shown as *** rather than walked.
MAX_DEPTH = 32


class _NextMatch:
    """The next match of a pattern at or after a position that only grows.

    Each part of the text is searched once, so masking stays linear in the
    text's length however many URL-looking starts it holds.
    """

    def __init__(self, pattern, text):
        self.pattern = pattern
        self.text = text
        self.found = -1

    def at_or_after(self, position):
        if self.found < position:
            match = self.pattern.search(self.text, position)
            self.found = match.start() if match else len(self.text)
        return self.found


class _LastAt:
    """The last "@" before an end that only grows, each part of the text looked at once."""

    def __init__(self, text):
        self.text = text
        self.scanned = 0
        self.last = -1

    def before(self, end):
        if end > self.scanned:
            found = self.text.rfind("@", self.scanned, end)
            if found >= 0:
                self.last = found
            self.scanned = end
        return self.last


def mask(text):
    """`text` with the userinfo of each URL in it replaced by ***."""
    if not isinstance(text, str) or "@" not in text:
        return text
    parser_end = _NextMatch(_PARSER_END, text)
    space = _NextMatch(_SPACE, text)
    last_at = _LastAt(text)
    pieces, done = [], 0
    for start in _START.finditer(text):
        if start.start() < done:
            continue  # inside a userinfo already masked
        begin = start.end()
        at = last_at.before(max(parser_end.at_or_after(begin), space.at_or_after(begin)))
        if at >= begin:
            pieces += [text[done:begin], HIDDEN]
            done = at
    pieces.append(text[done:])
    return "".join(pieces)


def masked(value, depth=0):
    """`value` with every string in it masked, through lists, tuples and dicts."""
    if isinstance(value, str):
        return mask(value)
    if not isinstance(value, (list, tuple, dict)):
        return value
    if depth >= MAX_DEPTH:
        return HIDDEN
    if isinstance(value, dict):
        return {masked(key, depth + 1): masked(item, depth + 1) for key, item in value.items()}
    items = [masked(item, depth + 1) for item in value]
    return tuple(items) if isinstance(value, tuple) else items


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
