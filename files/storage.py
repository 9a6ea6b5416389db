"""Paths inside the storage root.

The tasks take paths relative to ``settings.QUOP_STORAGE_ROOT``. A path is
refused when it is absolute or when it resolves outside the root, through
``..`` or a symbolic link. The last component is kept as named, so a symbolic
link there is the link itself (deleting it leaves its target alone), but the
link must point inside the root too.
"""
import os
import secrets

from django.conf import settings

from .errors import PathRefused


def storage_root():
    """The root, resolved and created if missing."""
    root = os.path.realpath(os.fspath(settings.QUOP_STORAGE_ROOT))
    os.makedirs(root, exist_ok=True)
    return root


def _inside(path, root):
    return os.path.commonpath([path, root]) == root


def locate(relative, what, root):
    """The absolute location of `relative` in `root`, or PathRefused."""
    if not isinstance(relative, str):
        raise PathRefused(
            f"the {what} must be a path relative to the storage root, "
            f"given as text, not {type(relative).__name__}"
        )
    if relative == "" or "\0" in relative:
        raise PathRefused(f"the {what} {relative!r} is not a usable path")
    if os.path.isabs(relative):
        raise PathRefused(
            f"the {what} {relative!r} is absolute; give it relative to the storage root {root}"
        )
    joined = os.path.join(root, relative.rstrip("/"))
    name = os.path.basename(joined)
    if name in ("", ".", ".."):
        location = os.path.realpath(joined)
    else:
        location = os.path.join(os.path.realpath(os.path.dirname(joined)), name)
    if not (_inside(location, root) and _inside(os.path.realpath(location), root)):
        raise PathRefused(f"the {what} {relative!r} leads outside the storage root {root}")
    return location


def locate_inside(relative, what, root):
    """As locate, and refuses the root itself: a task never replaces or removes it."""
    location = locate(relative, what, root)
    if location == root or os.path.realpath(location) == root:
        raise PathRefused(f"the {what} {relative!r} is the storage root itself; name something inside it")
    return location


def relative_to_root(location, root):
    return os.path.relpath(location, root).replace(os.sep, "/")


def make_parents(location, root):
    """Create the missing folders above `location`; returns them, outermost first."""
    missing = []
    folder = os.path.dirname(location)
    while not os.path.lexists(folder):
        missing.append(folder)
        folder = os.path.dirname(folder)
    if not os.path.isdir(folder):
        raise NotADirectoryError(
            f"{relative_to_root(folder, root)!r} in the storage root is a file, not a folder"
        )
    created = []
    try:
        for folder in reversed(missing):
            os.mkdir(folder)
            created.append(folder)
    except BaseException:
        remove_folders(created)
        raise
    return created


def remove_folders(created):
    """Undo make_parents, leaving any folder something else has filled meanwhile."""
    for folder in reversed(created):
        try:
            os.rmdir(folder)
        except OSError:
            pass


def hidden_name(folder, prefix, suffix=""):
    """A fresh name for work in progress in `folder`, hidden from a plain listing.

    Callers create it exclusively, with the usual permissions (what tempfile
    makes is private to the worker's user, and would stay so once renamed).
    """
    return os.path.join(folder, f".{prefix}{secrets.token_hex(8)}{suffix}")
