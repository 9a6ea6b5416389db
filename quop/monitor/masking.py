"""URLs without their user names, passwords and secret query values, in any text.

A userinfo is masked however it may be read. Python's parser ends the
authority at the first "/", "?" or "#" (so "u:p w@h" is a userinfo); a
reader, or the sender who forgot to percent-encode, may have meant a
password with "/", "?" or "#" in it, running to the first space. From each
"scheme:" with a slash after it, or "//", everything up to the last "@"
before the later of those two ends is masked. This hides more than a URL's
userinfo now and then ("https://host/a/@b" shows as "https://***@b"), never
less. A URL whose "://" lost its colon ("amqp//user:pw@host") is masked from
its "//". After a "scheme:" with no slash the parser reads no userinfo, and
only the reader's one, up to the first space, is masked: an error's own
words ("error: no queue 'one@host.celery.pidbox' in vhost '/'") stay.

A query value is masked when its name, decoded as a URL's reader decodes
it, says it is a secret (password=, token=, api_key=, X-Amz-Signature=...),
up to the next "&", "#" or space: a Redis URL takes its password from
"?password=" too.

Nothing here imports Celery or Django: the settings mask what they refuse
with it, before either is set up.
"""
import re
from urllib.parse import unquote_plus

HIDDEN = "***"
# Where a userinfo may begin: after "scheme:" and any slashes ("https:/u:p@h"
# and "https:\\u:p@h" are https://u:p@h to a browser), or after "//" (a
# scheme-relative URL).
_START = re.compile(r"(?i)\b[a-z][a-z0-9+.\-]{0,31}:[/\\]*|[/\\]{2,}")
_PARSER_END = re.compile(r"[/?#]")
# Kombu names a transport given by its class as "module:Class://...": the
# userinfo is the inner URL's.
_INNER_URL = re.compile(r"(?i)[a-z][a-z0-9+.\-]{0,31}:[/\\]{2}")
_SPACE = re.compile(r"\s")
# A query's name=value pair, the value up to where a query parser ends it.
_QUERY_PAIR = re.compile(r"([?&;][^=&#\s?;]*=)([^&#\s]*)")
_MASKED_VALUE = re.compile(r"(\*\*\*['\"\]\)},]*)?")
SECRET_WORDS = ("pass", "pwd", "secret", "token", "key", "auth", "credential", "signature")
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
    """`text` with the userinfo of each URL in it, and each secret query value, replaced by ***."""
    if not isinstance(text, str):
        return text
    return _mask_secret_values(_mask_userinfo(text))


def _hide_secret_value(pair):
    name, value = unquote_plus(pair.group(1)[1:-1]).lower(), pair.group(2)
    # Masked already, the quotes or brackets of a printed value after it.
    if _MASKED_VALUE.fullmatch(value) or not any(word in name for word in SECRET_WORDS):
        return pair.group(0)
    return pair.group(1) + HIDDEN


def _mask_secret_values(text):
    return _QUERY_PAIR.sub(_hide_secret_value, text) if "=" in text else text


def _mask_userinfo(text):
    if "@" not in text:
        return text
    parser_end = _NextMatch(_PARSER_END, text)
    space = _NextMatch(_SPACE, text)
    # Two, as each kind of start has ends that only grow.
    last_at, last_at_in_word = _LastAt(text), _LastAt(text)
    pieces, done = [], 0
    for start in _START.finditer(text):
        if start.start() < done:
            continue  # inside a userinfo already masked
        begin = start.end()
        if text[begin - 1] == ":":
            if _INNER_URL.match(text, begin):
                continue
            at = last_at_in_word.before(space.at_or_after(begin))
        else:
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
