"""The folders of var/: made for their owner only, and by a worker, never by a sender.

The project's folders hold queued messages (arguments, passwords included),
results and files: none of it is for other local users.

Every process reads the settings, a `celery call` on another machine too: if
reading them made folders, a mistyped path to a shared mount would silently
become a new local folder. The worker (and through it `make worker`), and
the monitor, create the folders of var/ they use by default, for their owner
only; a folder given in a variable must exist already.

replace_file is the project's one way to write a file that others read
while it changes: the broker's messages and tables, the result store's
records.
"""
import os
import secrets

PRIVATE = 0o700
# A file for its owner only; what `replace_file` makes unless told otherwise.
PRIVATE_FILE = 0o600
# What a part file's name ends with, after a leading dot and a random part.
PART_SUFFIX = ".part"
_WRITE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)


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


def part_name(like=""):
    """A fresh hidden name for a part file: ".<random>.part", bytes when `like` is."""
    name = f".{secrets.token_hex(8)}{PART_SUFFIX}"
    return os.fsencode(name) if isinstance(like, bytes) else name


def replace_file(folder, name, data, mode=PRIVATE_FILE):
    """Make `data` (bytes) the content of `folder`/`name` in one step.

    Written under a hidden part name in the same folder and renamed over the
    name once complete: a reader opens the old file or the new one, each
    whole, never a mix or an empty file. `mode` is that of a file made anew
    (the umask applies, as to open()). On error the part file goes; folder
    and name may be text or bytes, alike.
    """
    partial = os.path.join(folder, part_name(folder))
    fd = os.open(partial, _WRITE_FLAGS, mode)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        os.replace(partial, os.path.join(folder, name))
    except BaseException:
        try:
            os.unlink(partial)
        except OSError:
            pass
        raise


def prepare_working_folders():
    """For a worker: the given folders checked (a missing one stops start-up), the default ones made."""
    from django.conf import settings

    from .settings import refuse

    for name, folder in settings.GIVEN_FOLDERS.items():
        if not folder.is_dir():
            raise refuse(name, f"names the folder {folder}, which does not exist; create it "
                               "(mkdir -p) or correct the path")
    create_default_folders()


def create_default_folders():
    from django.conf import settings

    for folder in settings.WORKING_FOLDERS:
        private_folder(folder)


def missing_working_folder():
    """The first default folder that is not there yet, or None."""
    from django.conf import settings

    return next((folder for folder in settings.WORKING_FOLDERS if not folder.is_dir()), None)
