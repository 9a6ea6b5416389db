"""Whose work in progress lies in the storage root, and what a dead attempt left there.

A broker that redelivers runs a task again when the worker under it died
(late acknowledgement). The attempt that died may have left a staging folder
or a part file, or may have finished its work and moved it into place just
before it died. This module makes both harmless.

Work in progress lies at the top of the root under a hidden name that says
whose it is:

    .{kind}-{task}-{place}-{owner}-{token}{suffix}

`task` is a digest of the task id (zeros for a direct call); `owner` is the
process's owner in the owners folder of var/ (see quop.owners), alive while
the process lives, and `place` a tag of the machine and that folder, where
the owner's lock is found. `sweep` removes what an owner of this place left
once its lock is free, whichever PID namespace it ran in. What another place
owns (another machine, another var/), or an owner whose lock is not there, is
removed only once it is older than any time limit allows a task to run, a
week: this process cannot see its owner.

Before an attempt moves its work into place it writes a record, `.done-{digest
of the task id}`, holding the call, the identity (device, inode) that the
work will have in place, and the result. A later attempt of the same task
that finds the record, and its destination with that identity, returns the
result instead of refusing its own files; the record goes once the task's
result is stored (`forget`), however it ended.
"""
import contextlib
import hashlib
import json
import os
import re
import secrets
import socket
import stat
import time
from collections import namedtuple

from django.conf import settings

from .. import owners
from .storage import identity, remove_tree

# No time limit lets a task run longer (see quop.settings).
OLDEST = 7 * 86400
DIRECT = "0" * 12
NAME = re.compile(r"\.(unzip|download)-([0-9a-f]{12})-([0-9a-f]{8})-([0-9a-f]{16})-[0-9a-f]{16}(\.part)?\Z")
# Named by a pid and a start time before owners held locks: removed after a week.
OLD_NAME = re.compile(r"\.(unzip|download)-([0-9a-f]{12})-([0-9a-f]{8})-(\d+)-(\d+)-[0-9a-f]{16}(\.part)?\Z")
RECORD_PREFIX = ".done-"
# A record holds at most an unzip's list of paths.
RECORD_MAX_BYTES = 64 << 20

_owner = None

# The task id (None for a direct call), and whether an earlier attempt of the
# task started: then its leftovers are looked for.
Attempt = namedtuple("Attempt", "task_id again")
DIRECT_CALL = Attempt(None, False)


def of(request):
    """The attempt that a task's request runs (quop.files.taskbase marks the later ones)."""
    if request.id is None or request.called_directly:
        return DIRECT_CALL
    redelivered = bool((request.delivery_info or {}).get("redelivered"))
    return Attempt(request.id, redelivered or getattr(request, "quop_again", False))


def _digest(text, size):
    # A task id comes from the message: any text, lone surrogates too.
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:size]


def _owners_folder():
    return os.fspath(settings.OWNERS_FOLDER)


def _place(folder):
    return _digest("\0".join([socket.gethostname(), os.path.realpath(folder)]), 8)


def owner():
    """This process's owner of work in progress, as names carry it: (place, owner id); anew after a fork."""
    global _owner
    if _owner is None or not _owner[1].mine():
        folder = _owners_folder()
        _owner = (_place(folder), owners.Owner(folder))
    return _owner[0], _owner[1].id


def staging_name(kind, task_id, suffix=""):
    """A fresh hidden name for an attempt's work in progress, carrying its task and owner."""
    task = DIRECT if task_id is None else _digest(task_id, 12)
    place, owner_id = owner()
    return f".{kind}-{task}-{place}-{owner_id}-{secrets.token_hex(8)}{suffix}"


def _abandoned(name, status, now):
    """Whether the work in progress `name` belongs to no live process."""
    match = NAME.match(name)
    if match is None:
        return OLD_NAME.match(name) is not None and now - status.st_mtime > OLDEST
    folder = _owners_folder()
    if match.group(3) == _place(folder):
        with owners.judged(os.path.join(folder, match.group(4))) as found:
            if found != owners.NO_LOCK:
                return found == owners.DEAD
    return now - status.st_mtime > OLDEST


def sweep(fd):
    """Remove from the folder `fd` what attempts no live process owns left; returns their names."""
    now = time.time()
    removed = []
    with os.scandir(fd) as entries:
        names = [entry.name for entry in entries if entry.name.startswith(".")]
    for name in names:
        try:
            status = os.stat(name, dir_fd=fd, follow_symlinks=False)
            if name.startswith(RECORD_PREFIX):
                if now - status.st_mtime <= OLDEST or not stat.S_ISREG(status.st_mode):
                    continue
            elif not _abandoned(name, status, now):
                continue
            if stat.S_ISDIR(status.st_mode):
                remove_tree(fd, name, name)
            else:
                os.unlink(name, dir_fd=fd)
            removed.append(name)
        except OSError:
            pass  # another sweep took it, or it is not ours to remove
    return removed


def forget_dead_owners():
    """Remove the owners of processes gone for longer than any leftover of theirs is kept."""
    owners.remove_dead(_owners_folder(), OLDEST)


# Records of finished attempts

def _record_name(task_id):
    return RECORD_PREFIX + _digest(task_id, 32)


def record(root, task_id, call, done, result):
    """Note, before the move, that `call` is done once `done` (device, inode) is in place."""
    if task_id is None:
        return
    content = json.dumps({"task": task_id, "call": call, "identity": list(done), "result": result}).encode()
    fd = os.open(_record_name(task_id), os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o600, dir_fd=root.fd)
    try:
        written = 0
        while written < len(content):
            written += os.write(fd, content[written:])
    finally:
        os.close(fd)


def _read_record(root, task_id):
    try:
        fd = os.open(_record_name(task_id), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                     dir_fd=root.fd)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as source:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        content = source.read(RECORD_MAX_BYTES + 1)
    try:
        return json.loads(content) if len(content) <= RECORD_MAX_BYTES else None
    except ValueError:
        return None  # cut short by the death of its writer


def finished(root, task_id, call, destination, what="destination"):
    """The result an earlier attempt of the task recorded, if its work is at `destination`; else None.

    A record that does not fit (another call, the destination replaced since)
    is removed.
    """
    if task_id is None:
        return None
    found = _read_record(root, task_id)
    if found is None:
        return None
    try:
        if found.get("task") == task_id and found.get("call") == call:
            with root.locate(destination, what) as place:
                if list(identity(place.fd, place.name)) == found.get("identity"):
                    return found.get("result")
    except (OSError, AttributeError):
        pass
    with contextlib.suppress(FileNotFoundError):
        os.unlink(_record_name(task_id), dir_fd=root.fd)
    return None


def forget(task_id):
    """Remove the task's record, once its result is stored."""
    # After every task: the root as the settings resolved it, not resolved again.
    with contextlib.suppress(FileNotFoundError):
        os.unlink(os.path.join(os.fspath(settings.QUOP_STORAGE_ROOT), _record_name(task_id)))
