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

Before an attempt moves its work into place it writes a record of it
(quop.files.records), so that a later attempt returns its result.
"""
import hashlib
import os
import re
import secrets
import socket
import stat
import time
from collections import namedtuple

from django.conf import settings

from .. import owners
from .storage import remove_tree

# No time limit lets a task run longer (see quop.settings).
OLDEST = 7 * 86400
DIRECT = "0" * 12
NAME = re.compile(r"\.(unzip|download)-([0-9a-f]{12})-([0-9a-f]{8})-([0-9a-f]{16})-[0-9a-f]{16}(\.part)?\Z")
# Named by a pid and a start time before owners held locks: removed after a week.
OLD_NAME = re.compile(r"\.(unzip|download)-([0-9a-f]{12})-([0-9a-f]{8})-(\d+)-(\d+)-[0-9a-f]{16}(\.part)?\Z")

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


def digest(text, size):
    # A task id comes from the message: any text, lone surrogates too.
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:size]


def _owners_folder():
    return os.fspath(settings.OWNERS_FOLDER)


def _place(folder):
    return digest("\0".join([socket.gethostname(), os.path.realpath(folder)]), 8)


def owner():
    """This process's owner of work in progress, as names carry it: (place, owner id); anew after a fork."""
    global _owner
    if _owner is None or not _owner[1].mine():
        folder = _owners_folder()
        _owner = (_place(folder), owners.Owner(folder))
    return _owner[0], _owner[1].id


def staging_name(kind, task_id, suffix=""):
    """A fresh hidden name for an attempt's work in progress, carrying its task and owner."""
    task = DIRECT if task_id is None else digest(task_id, 12)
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
            if not _abandoned(name, status, now):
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

