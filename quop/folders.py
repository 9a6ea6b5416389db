"""Folders that only their owner can enter.

The project's folders hold queued messages (arguments, passwords included),
results and files: none of it is for other local users.
"""
import os

PRIVATE = 0o700


def private_folder(path):
    """Create `path` and each missing parent for the owner only; existing ones are left as they are."""
    path = os.fspath(path)
    missing = []
    while path and not os.path.isdir(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    for folder in reversed(missing):
        try:
            os.mkdir(folder, PRIVATE)
        except FileExistsError:
            if not os.path.isdir(folder):
                raise
