"""Paths inside the storage root, resolved through descriptors.

The tasks take paths relative to ``settings.QUOP_STORAGE_ROOT``. A path is
refused when it is absolute or when it leads outside the root, through
``..`` or a symbolic link. The last component is kept as named, so a symbolic
link there is the link itself (deleting it leaves its target alone), but the
link must point inside the root too.

Every lookup starts from a descriptor of the root and opens one folder at a
time without following links (``O_NOFOLLOW``); a link met on the way is read
and its target walked the same way, from the folder that holds it, never
above the root. The work then happens relative to the descriptor of the last
folder (``dir_fd``), so a folder swapped for a link between a check and a use
cannot lead anywhere else: there is no check on a path string followed by a
use of the same string. ``..`` is taken from the descriptor and compared with
the folder the walk came from, so a folder moved away under a walk is noticed.
"""
import contextlib
import errno
import os
import posixpath
import secrets
import stat

from django.conf import settings

from .errors import DestinationExists, PathRefused, StorageChanged

FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# As many links as the kernel follows in one lookup.
MAX_LINKS = 40
# Folders created concurrently by other tasks can vanish again under a walk
# (their task failed and tidied up); a few fresh attempts settle it.
ATTEMPTS = 5


def storage_root():
    """The root, resolved and created if missing."""
    root = os.path.realpath(os.fspath(settings.QUOP_STORAGE_ROOT))
    os.makedirs(root, exist_ok=True)
    return root


def identity(fd, name=None):
    """(device, inode) of the descriptor, or of `name` in it, links not followed."""
    status = os.fstat(fd) if name is None else os.stat(name, dir_fd=fd, follow_symlinks=False)
    return status.st_dev, status.st_ino


def open_folder(fd, name):
    """The folder `name` in the folder `fd`, never through a link: ELOOP or ENOTDIR if it is one."""
    return os.open(name, FOLDER_FLAGS, dir_fd=fd)


def name_max(fd):
    try:
        return os.fpathconf(fd, "PC_NAME_MAX")
    except (OSError, ValueError):
        return 255


def _changed(shown):
    return StorageChanged(
        f"{shown!r} in the storage root was changed by another process while the task used it; "
        "nothing was put in place, try again"
    )


class Place:
    """A name in a folder beneath the root: the folder's descriptor (owned) and the name.

    `name` is None when the path names the folder itself ("docs/.").
    `created` lists the folders made to reach it, (descriptor, name) outermost first.
    """

    def __init__(self, root, fd, names, name, created):
        self.root = root
        self.fd = fd
        self.names = names
        self.name = name
        self.created = created

    @property
    def shown(self):
        """The path relative to the root, links on the way resolved, with "/" separators."""
        parts = self.names + ([self.name] if self.name else [])
        return "/".join(parts) or "."

    def status(self):
        """The name's lstat, or None when nothing is there."""
        try:
            return os.stat(self.name, dir_fd=self.fd, follow_symlinks=False)
        except FileNotFoundError:
            return None

    def remove_created(self):
        """Undo the folders made to reach the place, leaving any that something else has filled."""
        for fd, name in reversed(self.created):
            try:
                os.rmdir(name, dir_fd=fd)
            except OSError:
                pass
        self._close_created()

    def _close_created(self):
        for fd, _ in self.created:
            os.close(fd)
        self.created = []

    def close(self):
        self._close_created()
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Root:
    """The storage root held open: `with Root() as root: place = root.locate(...)`."""

    def __init__(self):
        self.path = storage_root()
        self.fd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        self.identity = identity(self.fd)

    def close(self):
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def split(self, relative, what):
        if not isinstance(relative, str):
            raise PathRefused(
                f"the {what} must be a path relative to the storage root, "
                f"given as text, not {type(relative).__name__}"
            )
        if relative == "" or "\0" in relative:
            raise PathRefused(f"the {what} {relative!r} is not a usable path")
        if os.path.isabs(relative):
            raise PathRefused(
                f"the {what} {relative!r} is absolute; give it relative to the storage root {self.path}"
            )
        normal = posixpath.normpath(relative)
        if normal == ".." or normal.startswith("../"):
            raise self._outside(relative, what)
        parts = relative.rstrip("/").split("/")
        longest = name_max(self.fd)
        for part in parts:
            size = len(os.fsencode(part))
            if size > longest:
                raise PathRefused(
                    f"the {what} {relative!r} has a part of {size} bytes, longer than the {longest} "
                    "the filesystem allows; shorten it"
                )
        return parts

    def _outside(self, relative, what):
        return PathRefused(f"the {what} {relative!r} leads outside the storage root {self.path}")

    def _walk(self, relative, what, parts, follow, create):
        """Open the folders of `parts` from the root; returns a Place for the last part."""
        fd = os.dup(self.fd)
        ids = [self.identity]
        names = []
        created = []
        pending = list(reversed(parts))
        links = 0
        tries = 0

        def again(part):
            """Look at `part` once more: it changed between two steps, or was just created."""
            nonlocal tries
            tries += 1
            if tries > ATTEMPTS * len(parts):
                raise _changed(relative)
            pending.append(part)

        try:
            while pending:
                part = pending.pop()
                last = not pending
                if part in ("", "."):
                    continue
                if part == "..":
                    if len(ids) == 1:
                        raise self._outside(relative, what)
                    up = os.open("..", FOLDER_FLAGS, dir_fd=fd)
                    os.close(fd)
                    fd = up
                    ids.pop()
                    names.pop()
                    if identity(fd) != ids[-1]:
                        raise _changed(relative)
                    continue
                if last and not follow:
                    return Place(self, fd, names, part, created)
                try:
                    child = open_folder(fd, part)
                    if last:
                        # Followed to a folder: the folder, as named in its parent, is the place.
                        os.close(child)
                        return Place(self, fd, names, part, created)
                except FileNotFoundError:
                    if last:
                        return Place(self, fd, names, part, created)
                    if not create:
                        raise FileNotFoundError(
                            f"there is no folder {'/'.join(names + [part])!r} in the storage root "
                            f"(the {what} {relative!r})"
                        ) from None
                    try:
                        os.mkdir(part, dir_fd=fd)
                        created.append((os.dup(fd), part))
                    except FileExistsError:
                        pass
                    again(part)
                    continue
                except OSError as error:
                    if error.errno not in (errno.ELOOP, errno.ENOTDIR, errno.EMLINK):
                        raise
                    try:
                        status = os.stat(part, dir_fd=fd, follow_symlinks=False)
                    except FileNotFoundError:
                        status = None
                    if status is None or stat.S_ISDIR(status.st_mode):
                        again(part)
                        continue
                    if not stat.S_ISLNK(status.st_mode):
                        if last:
                            return Place(self, fd, names, part, created)
                        raise NotADirectoryError(
                            f"{'/'.join(names + [part])!r} in the storage root is a file, not a folder "
                            f"(the {what} {relative!r})"
                        ) from None
                    links += 1
                    if links > MAX_LINKS:
                        raise PathRefused(
                            f"the {what} {relative!r} goes through more than {MAX_LINKS} symbolic links, "
                            "or a loop of them; name the file itself"
                        ) from None
                    try:
                        target = os.readlink(part, dir_fd=fd)
                    except OSError as error:
                        if error.errno not in (errno.EINVAL, errno.ENOENT):
                            raise
                        again(part)
                        continue
                    target = target.rstrip("/") or target
                    if os.path.isabs(target):
                        inside = os.path.relpath(os.path.realpath(target), self.path)
                        if inside == ".." or inside.startswith("../"):
                            raise self._outside(relative, what) from None
                        os.close(fd)
                        fd = os.dup(self.fd)
                        ids = [self.identity]
                        names = []
                        target = inside
                    pending.extend(reversed(target.split("/")))
                    continue
                os.close(fd)
                fd = child
                ids.append(identity(fd))
                names.append(part)
            return Place(self, fd, names, None, created)
        except BaseException:
            os.close(fd)
            place = Place(self, None, names, None, created)
            place.remove_created()
            raise

    def locate(self, relative, what, follow=False, create=False):
        """The Place of `relative`; with `follow` a link named last is followed (beneath the root).

        With `create`, missing folders on the way are made (and listed in the Place's `created`).
        """
        parts = self.split(relative, what)
        place = self._walk(relative, what, parts, follow, create)
        try:
            if place.name is None:
                if identity(place.fd) == self.identity:
                    raise PathRefused(
                        f"the {what} {relative!r} is the storage root itself; name something inside it"
                    )
                raise PathRefused(f"the {what} {relative!r} ends in '.' or '..'; name the file or folder itself")
            if not follow:
                status = place.status()
                if status is not None and stat.S_ISLNK(status.st_mode):
                    # The link itself is the place, but it must not lead out.
                    try:
                        self.locate(relative, what, follow=True).close()
                    except (FileNotFoundError, NotADirectoryError):
                        pass
            return place
        except BaseException:
            place.remove_created()
            place.close()
            raise

    def hidden_name(self, prefix, suffix="", fd=None):
        """A fresh name for work in progress, hidden from a plain listing, within the name limit.

        Callers create it exclusively, with the usual permissions (what tempfile
        makes is private to the worker's user, and would stay so once renamed).
        """
        token = secrets.token_hex(8)
        room = name_max(self.fd if fd is None else fd) - len(f".{token}{suffix}".encode())
        prefix = prefix.encode()[:max(room, 0)].decode(errors="ignore")
        return f".{prefix}{token}{suffix}"


def remove_tree(fd, name, shown):
    """Remove the folder `name` in the folder `fd` and all in it, at any depth.

    One descriptor at a time: the walk goes down by opening each folder without
    following links, and back up through "..", checked against the folder it
    came from, so a tree of any depth is removed with a few descriptors and a
    folder swapped for a link is never entered (the link is removed instead).
    """
    try:
        current = open_folder(fd, name)
    except OSError as error:
        if error.errno not in (errno.ELOOP, errno.ENOTDIR):
            raise
        os.unlink(name, dir_fd=fd)
        return
    # (identity of the folder above, name and identity of the folder below) per level.
    above = []
    try:
        while True:
            child = None
            with os.scandir(current) as entries:
                for entry in entries:
                    if entry.is_dir(follow_symlinks=False):
                        try:
                            child = open_folder(current, entry.name)
                        except FileNotFoundError:
                            continue
                        except OSError as error:
                            if error.errno not in (errno.ELOOP, errno.ENOTDIR):
                                raise
                        else:
                            above.append((identity(current), entry.name, identity(child)))
                            break
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(entry.name, dir_fd=current)
            if child is not None:
                os.close(current)
                current = child
                continue
            top = not above
            if not top:
                expected, child_name, child_identity = above.pop()
                up = os.open("..", FOLDER_FLAGS, dir_fd=current)
                os.close(current)
                current = up
                if identity(current) != expected:
                    raise _changed(shown)
                parent = current
            else:
                parent, child_name, child_identity = fd, name, identity(current)
            try:
                if identity(parent, child_name) == child_identity:
                    os.rmdir(child_name, dir_fd=parent)
            except FileNotFoundError:
                pass
            except OSError as error:
                # Something was added meanwhile: go through it again.
                if error.errno not in (errno.ENOTEMPTY, errno.EEXIST):
                    raise
                if top:
                    continue
            if top:
                return
    finally:
        os.close(current)


def remove(place):
    """Remove what is at the place (a link as a link); False if nothing was there."""
    status = place.status()
    if status is None:
        return False
    if stat.S_ISDIR(status.st_mode):
        try:
            remove_tree(place.fd, place.name, place.shown)
        except FileNotFoundError:
            return True
    else:
        try:
            os.unlink(place.name, dir_fd=place.fd)
        except FileNotFoundError:
            return False
        except IsADirectoryError:
            # Swapped for a folder since the look: take that.
            remove_tree(place.fd, place.name, place.shown)
    return True


@contextlib.contextmanager
def replacement(place):
    """A binary file that replaces the place's file once the block ends without error.

    It is written as a hidden part file beside the place and renamed over it in
    one step; on error the part file, and the folders made to reach the place,
    are removed.
    """
    partial = place.root.hidden_name(place.name + ".", ".part", fd=place.fd)
    fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o666, dir_fd=place.fd)
    try:
        with os.fdopen(fd, "wb") as out:
            yield out
        try:
            os.rename(partial, place.name, src_dir_fd=place.fd, dst_dir_fd=place.fd)
        except IsADirectoryError:
            raise IsADirectoryError(
                f"the destination {place.shown!r} became a folder meanwhile; name a file"
            ) from None
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(partial, dir_fd=place.fd)
        place.remove_created()
        raise


def claim_and_move(place, source_fd, source_name, source_identity):
    """Put the folder `source_name` (in `source_fd`) at the place, which must not exist.

    The place is claimed with an exclusive mkdir, so of two tasks racing for it
    one wins and the other gets DestinationExists; the claimed, empty folder is
    then replaced by the source in one rename.
    """
    try:
        os.mkdir(place.name, 0o700, dir_fd=place.fd)
    except FileExistsError:
        raise DestinationExists(
            f"the destination {place.shown!r} appeared meanwhile; delete it or choose another"
        ) from None
    claimed = identity(place.fd, place.name)
    try:
        try:
            moved = identity(source_fd, source_name) != source_identity
        except FileNotFoundError:
            moved = True
        if moved:
            raise _changed(source_name)
        os.rename(source_name, place.name, src_dir_fd=source_fd, dst_dir_fd=place.fd)
    except OSError as error:
        with contextlib.suppress(OSError):
            if identity(place.fd, place.name) == claimed:
                os.rmdir(place.name, dir_fd=place.fd)
        if error.errno in (errno.ENOTEMPTY, errno.EEXIST, errno.ENOTDIR):
            raise DestinationExists(
                f"the destination {place.shown!r} appeared meanwhile; delete it or choose another"
            ) from None
        raise
    if identity(place.fd, place.name) != source_identity:
        raise _changed(place.shown)
