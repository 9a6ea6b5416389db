"""The exchange tables of the embedded broker: written whole, changed under a lock, read patiently.

A table, "<control>/<exchange>.exchange", is a JSON list of bindings
[routing key, pattern, queue]. It is replaced in one rename, so a reader sees
the old table or the new one and never an empty or half-written file; a
bind or an unbind reads, changes and replaces it under the control folder's
lock, so two at once both hold. A table that cannot be read (one an older
version was still filling) is read again for a moment before it is called
broken.
"""
import contextlib
import os
import time

from kombu.transport.filesystem import exchange_queue_t

from .folder import NotAMessage, read_json, write_whole
from ..owners import hold_lock

LOCK = ".tables.lock"
MAX_TABLE_BYTES = 16 << 20
# A table that stays unreadable this long (seconds) is broken.
PATIENCE = 0.5
PAUSE = 0.02


class BrokenTable(Exception):
    """A table that is no list of bindings; its text says why."""


def read(path):
    """The bindings in the table at `path` ([] when there is none), read again while it is unreadable."""
    deadline = time.monotonic() + PATIENCE
    while True:
        try:
            return _read_once(path)
        except BrokenTable:
            if time.monotonic() > deadline:
                raise
        time.sleep(PAUSE)


def _read_once(path):
    try:
        found = read_json(path, MAX_TABLE_BYTES)
    except FileNotFoundError:
        return []
    except NotAMessage as error:
        raise BrokenTable(str(error)) from None
    if not isinstance(found, list) or not all(_is_binding(entry) for entry in found):
        raise BrokenTable("JSON but not a list of [routing key, pattern, queue]")
    return [exchange_queue_t(*entry) for entry in found]


def _is_binding(entry):
    return isinstance(entry, list) and len(entry) == 3 and all(isinstance(part, str) for part in entry)


@contextlib.contextmanager
def changing(path):
    """Hold the lock under which the tables beside `path` are changed."""
    control = os.path.dirname(path)
    fd = os.open(os.path.join(control, LOCK), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        # Without locks (some network mounts) the broker carries on, said
        # once; two binds at the same moment may then lose one.
        hold_lock(fd, control)
        yield
    finally:
        os.close(fd)


def bind(path, binding, broken):
    """Add `binding` to the table at `path`; a broken table is handed to `broken(path, error)` first."""
    with changing(path):
        try:
            table = read(path)
        except BrokenTable as error:
            broken(path, error)
            table = []
        if binding not in table:
            _replace(path, [binding, *table])


def unbind(path, queue):
    """Remove every binding of `queue` from the table at `path`; a broken table is left to its readers."""
    with changing(path):
        try:
            table = read(path)
        except BrokenTable:
            return
        kept = [entry for entry in table if entry.queue != queue]
        if len(kept) != len(table):
            _replace(path, kept)


def _replace(path, table):
    write_whole(os.path.dirname(path), os.path.basename(path), [list(entry) for entry in table])
