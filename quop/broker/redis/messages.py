"""What a take found, judged before Kombu or Celery sees it, and what goes back marked.

Any client can push anything into a queue's list. A message that Kombu
could not turn into a Message (not JSON, not an object, properties that
are not one, a body its encoding cannot decode) would fail the worker's
event loop each time it is taken; it is set aside instead, in a list of
its own, and the queue goes on.
"""
from kombu.utils.encoding import bytes_to_str
from kombu.utils.json import dumps, loads


class NotAMessage(Exception):
    """A queue entry that is no Kombu message; its text says why."""


def read(raw):
    """The message `raw` as a dict whose parts have the types Kombu and Celery use; NotAMessage if not."""
    try:
        payload = loads(bytes_to_str(raw))
    except (TypeError, ValueError) as error:  # UnicodeDecodeError among them
        raise NotAMessage(f"not JSON ({error})") from None
    if not isinstance(payload, dict):
        raise NotAMessage(f"JSON but a {type(payload).__name__}, not an object")
    properties = payload.get("properties")
    if not isinstance(properties, dict):
        raise NotAMessage("an object whose properties are not an object")
    if not isinstance(properties.get("delivery_info") or {}, dict):
        raise NotAMessage("a message whose delivery_info is not an object")
    if not isinstance(payload.get("headers") or {}, dict):
        raise NotAMessage("a message whose headers are not an object")
    return payload


def redelivered(raw):
    """`raw` marked as Kombu marks a message it restores: headers and delivery_info say redelivered.

    Anything that is no message goes back as it is, for the next take to set aside.
    """
    try:
        payload = read(raw)
    except NotAMessage:
        return raw
    headers = payload.get("headers")
    if not isinstance(headers, dict):
        headers = payload["headers"] = {}
    headers["redelivered"] = True
    properties = payload["properties"]
    delivery_info = properties.get("delivery_info")
    if not isinstance(delivery_info, dict):
        delivery_info = properties["delivery_info"] = {}
    delivery_info["redelivered"] = True
    return dumps(payload)
