"""The folders of var/: made for their owner only, and by a worker, never by a sender.

The project's folders hold queued messages (arguments, passwords included),
results and files: none of it is for other local users.

Every process reads the settings, a `celery call` on another machine too: if
reading them made folders, a mistyped path to a shared mount would silently
become a new local folder. The worker (and through it `make worker`), and
the monitor, create the folders of var/ they use by default, for their owner
only; a folder given in a variable must exist already.

What another user could change is never used: var/ and each folder in it
that the worker uses must be a folder (not a link) of the worker's user that
no one else may write to, and the folders above var/ must be its user's or
root's, writable by others only with the sticky bit (as /tmp). Otherwise
another user could plant messages that the worker runs as its user, or read
them. The storage root is left as its user keeps it (it may be a team's
shared folder): the tasks resolve every path beneath it without following a
link out of it.

replace_file is the project's one way to write a file that others read
while it changes: the broker's messages and tables, the result store's
records.
"""
import os
import secrets
import stat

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
    """The folders of var/ checked (see check_var_folders), and made where missing."""
    from django.conf import settings

    check_var_folders()  # nothing is made where another user could change it
    for folder in settings.WORKING_FOLDERS:
        private_folder(folder)
    check_var_folders()


def check_var_folders():
    """Stop start-up in one line when another user could change a folder of var/ the worker uses."""
    from django.conf import settings

    from .settings import refuse

    var = settings.VAR_DIR
    used = [folder for folder in [*settings.WORKING_FOLDERS, *settings.GIVEN_FOLDERS.values()]
            if folder != settings.QUOP_STORAGE_ROOT and _within(folder, var)]
    if settings.EMBEDDED_BROKER:
        from .broker.bell import BELLS
        from .broker.folder import REJECTED
        from .broker.owner import TAKEN

        # Made as they are needed, inside broker/.
        used += [settings.BROKER_FOLDER / name for name in (TAKEN, BELLS, REJECTED)]
    problem = _above_problem(var) or next(filter(None, map(_own_problem, _chains(var, used))), None)
    if problem:
        named = "names" if os.environ.get("QUOP_VAR_DIR") else "is unset, so the folder is"
        raise refuse("QUOP_VAR_DIR", f"{named} {var}, but {problem}")


def _within(path, folder):
    return path == folder or folder in path.parents


def _chains(var, folders):
    """`var` and every folder from it down to each of `folders`, each once, in order."""
    seen = [var]
    for folder in folders:
        for part in reversed([folder, *folder.parents]):
            if _within(part, var) and part not in seen:
                seen.append(part)
    return seen


def _own_problem(path):
    """Why `path` is not a folder of this user's that only this user may write to, or None."""
    try:
        found = os.lstat(path)
    except FileNotFoundError:
        return None  # made later, for this user only
    me = _user(os.geteuid())
    mine = f"set QUOP_VAR_DIR to a folder of {_name(os.geteuid())}'s own"
    if stat.S_ISLNK(found.st_mode):
        return f"{path} is a symbolic link; replace it by a folder, or {mine}"
    if not stat.S_ISDIR(found.st_mode):
        return f"{path} is not a folder; remove it, or {mine}"
    if found.st_uid != os.geteuid():
        return (f"{path} belongs to {_user(found.st_uid)}, not to {me}, who runs the worker; remove it "
                f"(the worker makes its own), or {mine}")
    if found.st_mode & 0o022:
        return (f"{path} can be written by {_writers(found.st_mode)} (mode {stat.S_IMODE(found.st_mode):04o}); "
                f"chmod go-w {path}, or {mine}")
    return None


def _above_problem(var):
    """Why a folder above `var` would let another user replace it, or None."""
    for part in var.parents:
        try:
            found = os.lstat(part)
        except OSError:
            continue
        if found.st_uid not in (os.geteuid(), 0):
            return (f"{part}, above it, belongs to {_user(found.st_uid)}, who could replace it; choose a folder "
                    f"whose parents are {_name(os.geteuid())}'s or root's")
        if found.st_mode & 0o022 and not found.st_mode & stat.S_ISVTX:
            return (f"{part}, above it, can be written by {_writers(found.st_mode)} without the sticky bit "
                    f"(mode {stat.S_IMODE(found.st_mode):04o}), who could replace it; chmod go-w {part}, or "
                    "choose another folder")
    return None


def _writers(mode):
    return {0o020: "its group", 0o002: "every user", 0o022: "its group and every user"}[mode & 0o022]


def _user(uid):
    name = _name(uid)
    return name if name.startswith("uid ") else f"{name} (uid {uid})"


def _name(uid):
    try:
        import pwd

        return pwd.getpwuid(uid).pw_name
    except (ImportError, KeyError):
        return f"uid {uid}"


def missing_working_folder():
    """The first default folder that is not there yet, or None."""
    from django.conf import settings

    return next((folder for folder in settings.WORKING_FOLDERS if not folder.is_dir()), None)
