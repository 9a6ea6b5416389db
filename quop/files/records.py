"""Records of finished attempts: what a task whose worker died right after its move had done.

Before an attempt moves its work into place it writes a record at the top of
the storage root, `.done-{digest}` (32 hex digits of the SHA-256 of the task
id), holding the task id, the call, the identity (device, inode) that the
work will have in place, and the result. A later attempt of the same task
that finds the record, and its destination with that identity, returns the
result instead of refusing its own files; the record goes once the task's
result is stored (`forget`), however it ended.

The storage root is its users' too, and a user may well name a file
`.done-something`. A file is taken for a record only where it proves to be
one: its name is `.done-` and 32 hex digits, it is a regular file, and its
content begins with the task id whose digest the name carries (records of
every version of the project begin so). Nothing else is ever read as a
record, overwritten or removed, and records are looked for at the top of the
root only.
"""
import contextlib
import json
import os
import re
import stat
import time

from django.conf import settings

from .attempts import OLDEST, digest
from .storage import identity

PREFIX = ".done-"
NAME = re.compile(r"\.done-([0-9a-f]{32})\Z")
# A record holds at most an unzip's list of paths.
MAX_BYTES = 64 << 20
# Enough of a record's start to hold any task id, JSON-escaped.
PROOF_BYTES = 64 << 10
_OPEN = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
_START = '{"task": '


def name_of(task_id):
    return PREFIX + digest(task_id, 32)


def _task_of(start):
    """The task id a record's first bytes begin with, or None when they are no record's."""
    try:
        text = start.decode("ascii")
        if not text.startswith(_START):
            return None
        task_id, _ = json.JSONDecoder().raw_decode(text, len(_START))
    except (UnicodeDecodeError, ValueError):
        return None
    return task_id if isinstance(task_id, str) else None


def _proves(fd, name):
    """Whether the open file `fd`, named `name`, is a record this project wrote."""
    found = NAME.match(name)
    if found is None or not stat.S_ISREG(os.fstat(fd).st_mode):
        return False
    task_id = _task_of(os.pread(fd, PROOF_BYTES, 0))
    return task_id is not None and digest(task_id, 32) == found.group(1)


def _remove_if_ours(folder_fd, name):
    """Remove the record `name` from the folder, if it proves to be one; whether it did."""
    try:
        fd = os.open(name, _OPEN, dir_fd=folder_fd)
    except OSError:
        return False
    try:
        if not _proves(fd, name):
            return False
    finally:
        os.close(fd)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(name, dir_fd=folder_fd)
    return True


def write(root, task_id, call, done, result):
    """Note, before the move, that `call` is done once `done` (device, inode) is in place."""
    if task_id is None:
        return
    # The task first: that is what proves the file a record.
    content = json.dumps({"task": task_id, "call": call, "identity": list(done), "result": result}).encode()
    name = name_of(task_id)
    flags = os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        fd = os.open(name, flags | os.O_CREAT | os.O_EXCL, 0o600, dir_fd=root.fd)
    except FileExistsError:
        # An earlier attempt's record is written over; a user's file of that name is left alone,
        # and the task goes without a record.
        if not _remove_if_ours(root.fd, name):
            return
        try:
            fd = os.open(name, flags | os.O_CREAT | os.O_EXCL, 0o600, dir_fd=root.fd)
        except FileExistsError:
            return  # another attempt's, written meanwhile
    try:
        written = 0
        while written < len(content):
            written += os.write(fd, content[written:])
    finally:
        os.close(fd)


def _read(root, task_id):
    try:
        fd = os.open(name_of(task_id), _OPEN, dir_fd=root.fd)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as source:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        content = source.read(MAX_BYTES + 1)
    try:
        found = json.loads(content) if len(content) <= MAX_BYTES else None
    except ValueError:
        return None  # cut short by the death of its writer, or no record
    return found if isinstance(found, dict) and found.get("task") == task_id else None


def finished(root, task_id, call, destination, what="destination"):
    """The result an earlier attempt of the task recorded, if its work is at `destination`; else None.

    A record that does not fit (another call, the destination replaced since)
    is removed.
    """
    if task_id is None:
        return None
    found = _read(root, task_id)
    if found is None:
        return None
    try:
        if found.get("call") == call:
            with root.locate(destination, what) as place:
                if list(identity(place.fd, place.name)) == found.get("identity"):
                    return found.get("result")
    except OSError:
        pass
    _remove_if_ours(root.fd, name_of(task_id))
    return None


def forget(task_id):
    """Remove the task's record, once its result is stored."""
    # After every task: the root as the settings resolved it, not resolved again.
    try:
        fd = os.open(os.fspath(settings.QUOP_STORAGE_ROOT), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        _remove_if_ours(fd, name_of(task_id))
    finally:
        os.close(fd)


def sweep(root_fd):
    """Remove the records older than any task may run (a week) from the top of the root; their names."""
    now = time.time()
    removed = []
    with os.scandir(root_fd) as entries:
        names = [entry.name for entry in entries if NAME.match(entry.name)]
    for name in names:
        try:
            status = os.stat(name, dir_fd=root_fd, follow_symlinks=False)
        except OSError:
            continue
        if now - status.st_mtime > OLDEST and _remove_if_ours(root_fd, name):
            removed.append(name)
    return removed
