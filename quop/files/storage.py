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
import resource
import secrets
import stat

from django.conf import settings

from .errors import DestinationExists, PathRefused, StorageChanged, StorageUnwritable

FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# As many links as the kernel follows in one lookup.
MAX_LINKS = 40
# Descriptors a Root holds back for tidying up after a failure: removing a
# tree takes a few, even when the failure was running out of them.
SPARE_DESCRIPTORS = 4
# Folders created concurrently by other tasks can vanish again under a walk
# (their task failed and tidied up); a few fresh attempts settle it.
ATTEMPTS = 5


# What the storage root can run out of, as (what it is, what to do); the
# root is named by its setting, never by its path.
_EXHAUSTED = {
    errno.ENOSPC: ("has no space left on its device", "free some space there"),
    errno.EDQUOT: ("has used up the worker's disk quota", "free some space there or raise the quota"),
    errno.EROFS: ("is on a read-only filesystem",
                  "mount it writable, or set QUOP_STORAGE_ROOT to a writable folder"),
    errno.EFBIG: ("cannot take a file that large (the worker's file-size limit, ulimit -f, "
                  "or the filesystem's largest file)", "raise the limit or send less"),
}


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


def _outside(relative, what):
    # The root's own path stays unsaid: senders and monitor viewers see this.
    return PathRefused(f"the {what} {relative!r} leads outside the storage root")


def _changed(shown):
    return StorageChanged(
        f"{shown!r} in the storage root was changed by another process while the task used it; "
        "nothing was put in place, try again"
    )


class _Trail:
    """The moves of a walk from the first folder it made on, so that they can be undone.

    Undoing goes back the same way with one descriptor, so the depth of the
    folders made costs none, and each step back is checked against the
    folder it left: where something was moved meanwhile, undoing stops
    rather than lead anywhere else.
    """

    def __init__(self, root):
        self.root = root
        self.moves = []

    def made(self, name, made):
        self.moves.append((self._remove, name, made))

    def went_down(self, above):
        if self.moves:
            self.moves.append((self._go_up, above))

    def went_up(self, name, below):
        if self.moves:
            self.moves.append((self._go_down, name, below))

    def restarted(self, names, ids):
        """The walk went back to the root from the folder reached by `names` (with `ids`)."""
        if self.moves:
            self.moves.append((self._go_back, list(names), list(ids)))

    def undo(self, fd):
        """Remove the folders made, walking back from the folder `fd` where the walk ended."""
        moves, self.moves = self.moves, []
        if fd is None or not moves:
            return
        with self.root.spare():
            self._undo(fd, moves)

    def _undo(self, fd, moves):
        try:
            current = os.dup(fd)
        except OSError:
            return  # undoing must not hide the error that called for it
        try:
            for move, *details in reversed(moves):
                moved = move(current, *details)
                if moved is not None:
                    current = _swap(current, moved)
        except (OSError, _Strayed):
            pass
        finally:
            os.close(current)

    # Each step back is taken from the folder `current`: it returns the
    # descriptor of the folder it moved to, or None where it stays.

    def _remove(self, current, name, made):
        with contextlib.suppress(OSError):
            if identity(current, name) == made:
                os.rmdir(name, dir_fd=current)

    def _go_up(self, current, above):
        return _expected(os.open("..", FOLDER_FLAGS, dir_fd=current), above)

    def _go_down(self, current, name, below):
        return _expected(open_folder(current, name), below)

    def _go_back(self, current, names, ids):
        there = _expected(os.dup(self.root.fd), ids[0])
        try:
            for name, below in zip(names, ids[1:]):
                there = _swap(there, self._go_down(there, name, below))
        except BaseException:
            os.close(there)
            raise
        return there


class _Strayed(Exception):
    """A step back that found another folder than the one the walk left."""


def _swap(old, new):
    """Close the descriptor `old` once `new` is open: one descriptor held at a time."""
    os.close(old)
    return new


def _expected(fd, identity_expected):
    """The descriptor `fd` if it is the folder expected; else it is closed and _Strayed raised."""
    try:
        if identity(fd) != identity_expected:
            raise _Strayed()
    except BaseException:
        os.close(fd)
        raise
    return fd


@contextlib.contextmanager
def storage_errors(doing):
    """Say in one line what the storage root or the worker ran out of while `doing` a task's work."""
    try:
        yield
    except OSError as error:
        said = _ran_out(error, doing)
        if said is None:
            raise
        raise said from None


def _ran_out(error, doing):
    if error.errno in _EXHAUSTED:
        what, remedy = _EXHAUSTED[error.errno]
        return StorageUnwritable(f"the storage root (QUOP_STORAGE_ROOT) {what} while {doing}; {remedy}")
    if error.errno == errno.EMFILE:
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        return OSError(
            f"the worker ran out of open files (its limit is {limit}) while {doing}; "
            "raise its limit (ulimit -n) or run fewer tasks at once"
        )
    if error.errno == errno.ENFILE:
        return OSError(f"the system ran out of open files while {doing}; raise its limit (fs.file-max)")
    return None


class Place:
    """A name in a folder beneath the root: the folder's descriptor (owned) and the name.

    `name` is None when the path names the folder itself ("docs/.").
    `trail` undoes the folders made to reach it.
    """

    def __init__(self, root, fd, names, name, trail):
        self.root = root
        self.fd = fd
        self.names = names
        self.name = name
        self.trail = trail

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
        self.trail.undo(self.fd)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        # Whatever failed in the block, before a replacement began or in it,
        # the folders made to reach the place go too.
        if kind is not None:
            self.remove_created()
        self.close()


class Root:
    """The storage root held open: `with Root() as root: place = root.locate(...)`."""

    def __init__(self):
        self.path = storage_root()
        self.fd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        self.identity = identity(self.fd)
        self._spare = []
        try:
            self._hold_spare()
        except BaseException:
            self.close()
            raise

    def _hold_spare(self):
        while len(self._spare) < SPARE_DESCRIPTORS:
            self._spare.append(os.dup(self.fd))

    def _free_spare(self):
        while self._spare:
            os.close(self._spare.pop())

    @contextlib.contextmanager
    def spare(self):
        """The spare descriptors freed for tidying up, held again afterwards where there is room."""
        self._free_spare()
        try:
            yield
        finally:
            with contextlib.suppress(OSError):
                self._hold_spare()

    def close(self):
        self._free_spare()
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
                f"the {what} {relative!r} is absolute; give it relative to the storage root"
            )
        normal = posixpath.normpath(relative)
        if normal == ".." or normal.startswith("../"):
            raise _outside(relative, what)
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

    def locate(self, relative, what, follow=False, create=False):
        """The Place of `relative`; with `follow` a link named last is followed (beneath the root).

        With `create`, missing folders on the way are made (and listed in the Place's `created`).
        """
        parts = self.split(relative, what)
        place = _Walk(self, relative, what, parts, follow, create).place()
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


class _Walk:
    """One walk from the root along `parts`: the folder reached and the parts still to go.

    It holds one descriptor, of the folder reached, with the names and the
    identities of the folders that lead there from the root.
    """

    def __init__(self, root, relative, what, parts, follow, create):
        self.root = root
        self.relative = relative
        self.what = what
        self.follow = follow
        self.create = create
        self.attempts = ATTEMPTS * len(parts)
        self.pending = list(reversed(parts))
        self.links = 0
        self.trail = _Trail(root)
        self.fd = None
        self._start_at_root()

    def place(self):
        """The Place of the last part; on error the folders made are removed again."""
        try:
            while self.pending:
                part = self.pending.pop()
                if part in ("", "."):
                    continue
                if part == "..":
                    self._go_up()
                    continue
                place = self._step(part, last=not self.pending)
                if place is not None:
                    return place
            return self._here(None)
        except BaseException:
            self.trail.undo(self.fd)
            os.close(self.fd)
            raise

    def _here(self, name):
        """The Place of `name` in the folder reached; it takes over the descriptor."""
        return Place(self.root, self.fd, self.names, name, self.trail)

    def _shown(self, part):
        return "/".join(self.names + [part])

    def _start_at_root(self):
        fd = os.dup(self.root.fd)
        if self.fd is not None:
            os.close(self.fd)
        self.fd = fd
        self.ids = [self.root.identity]
        self.names = []

    def _again(self, part):
        """Look at `part` once more: it changed between two steps, or was just created."""
        self.attempts -= 1
        if self.attempts < 0:
            raise _changed(self.relative)
        self.pending.append(part)

    def _go_up(self):
        if len(self.ids) == 1:
            raise _outside(self.relative, self.what)
        self.fd = _swap(self.fd, os.open("..", FOLDER_FLAGS, dir_fd=self.fd))
        self.trail.went_up(self.names.pop(), self.ids.pop())
        if identity(self.fd) != self.ids[-1]:
            raise _changed(self.relative)

    def _go_down(self, part, child):
        self.trail.went_down(self.ids[-1])
        self.fd = _swap(self.fd, child)
        self.ids.append(identity(self.fd))
        self.names.append(part)

    def _step(self, part, last):
        """Go into the folder `part`; returns the Place instead where the walk ends at `part`."""
        if last and not self.follow:
            return self._here(part)
        child, failure = self._open(part)
        if failure == errno.ENOENT:
            return self._missing(part, last)
        if failure is not None:
            return self._not_a_folder(part, last)
        if last:
            # Followed to a folder: the folder, as named in its parent, is the place.
            os.close(child)
            return self._here(part)
        self._go_down(part, child)
        return None

    def _open(self, part):
        """(descriptor, None) of the folder `part`, or (None, errno): ENOENT, or not a folder."""
        try:
            return open_folder(self.fd, part), None
        except OSError as error:
            if error.errno not in (errno.ENOENT, errno.ELOOP, errno.ENOTDIR, errno.EMLINK):
                raise
            return None, error.errno

    def _missing(self, part, last):
        if last:
            return self._here(part)
        if not self.create:
            raise FileNotFoundError(
                f"there is no folder {self._shown(part)!r} in the storage root "
                f"(the {self.what} {self.relative!r})"
            )
        try:
            os.mkdir(part, dir_fd=self.fd)
            self.trail.made(part, identity(self.fd, part))
        except FileExistsError:
            pass
        self._again(part)
        return None

    def _not_a_folder(self, part, last):
        """`part` could not be opened as a folder: a link to follow, a file, or a race."""
        try:
            status = os.stat(part, dir_fd=self.fd, follow_symlinks=False)
        except FileNotFoundError:
            status = None
        if status is None or stat.S_ISDIR(status.st_mode):
            self._again(part)
        elif stat.S_ISLNK(status.st_mode):
            self._follow_link(part)
        elif last:
            return self._here(part)
        else:
            raise NotADirectoryError(
                f"{self._shown(part)!r} in the storage root is a file, not a folder "
                f"(the {self.what} {self.relative!r})"
            )
        return None

    def _follow_link(self, part):
        """Walk the link's target next, from the folder holding the link (or the root)."""
        self.links += 1
        if self.links > MAX_LINKS:
            raise PathRefused(
                f"the {self.what} {self.relative!r} goes through more than {MAX_LINKS} symbolic links, "
                "or a loop of them; name the file itself"
            )
        try:
            target = os.readlink(part, dir_fd=self.fd)
        except OSError as error:
            if error.errno not in (errno.EINVAL, errno.ENOENT):
                raise
            target = None
        if target is None:
            # No longer a link: look again.
            self._again(part)
            return
        target = target.rstrip("/") or target
        if os.path.isabs(target):
            target = self._inside_root(target)
            self.trail.restarted(self.names, self.ids)
            self._start_at_root()
        self.pending.extend(reversed(target.split("/")))

    def _inside_root(self, target):
        """An absolute link target as a path relative to the root, or PathRefused."""
        inside = os.path.relpath(os.path.realpath(target), self.root.path)
        if inside == ".." or inside.startswith("../"):
            raise _outside(self.relative, self.what)
        return inside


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
            found = _first_subfolder(current)
            if found is not None:
                child, child_name = found
                above.append((identity(current), child_name, identity(child)))
                os.close(current)
                current = child
            elif not above:
                if _remove_empty(fd, name, identity(current)):
                    return
                # Something was added meanwhile: go through it again.
            else:
                expected, child_name, child_identity = above.pop()
                current = _parent_of(current)
                if identity(current) != expected:
                    raise _changed(shown)
                _remove_empty(current, child_name, child_identity)
    finally:
        os.close(current)


def _first_subfolder(folder):
    """(descriptor, name) of a folder in `folder`, opened; None when there is none.

    Every other entry met on the way is removed: files, links, and folders
    swapped for either since the listing.
    """
    with os.scandir(folder) as entries:
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                try:
                    return open_folder(folder, entry.name), entry.name
                except FileNotFoundError:
                    continue
                except OSError as error:
                    if error.errno not in (errno.ELOOP, errno.ENOTDIR):
                        raise
            with contextlib.suppress(FileNotFoundError):
                os.unlink(entry.name, dir_fd=folder)
    return None


def _parent_of(folder):
    """A descriptor of the folder above `folder`, whose own descriptor is closed."""
    up = os.open("..", FOLDER_FLAGS, dir_fd=folder)
    os.close(folder)
    return up


def _remove_empty(parent, name, expected):
    """Remove the emptied folder `name` in `parent` if it is still the one with identity `expected`.

    False when something was added to it meanwhile; True when it is gone,
    or is another folder now, which is left alone.
    """
    try:
        if identity(parent, name) == expected:
            os.rmdir(name, dir_fd=parent)
    except FileNotFoundError:
        pass
    except OSError as error:
        if error.errno not in (errno.ENOTEMPTY, errno.EEXIST):
            raise
        return False
    return True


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
def replacement(place, partial=None):
    """A binary file that replaces the place's file once the block ends without error.

    It is written as a hidden part file beside the place (named `partial`, or
    a fresh hidden name) and renamed over it in one step; on error the part
    file is removed (and the place, left with the error, removes the folders
    made to reach it).
    """
    partial = partial or place.root.hidden_name(place.name + ".", ".part", fd=place.fd)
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


class Folders:
    """The folders along one path below the folder `fd`, held open, for paths visited in sorted order.

    folder(parts) goes from the path reached to `parts`: it closes the
    folders it leaves and opens the ones it enters, each never through a
    link; with `create` it makes each folder it enters, once (in sorted
    order a folder is entered once, so one found there already was put
    there by another process: FileExistsError, unless `exist_ok`, where
    processes share the making). At most KEPT descriptors
    are held; below that depth only the deepest, and going back up to a
    folder not held walks down again from the deepest one held.
    """

    KEPT = 32

    def __init__(self, fd, create=False, exist_ok=False):
        self.fd = fd  # borrowed
        self.create = create
        self.exist_ok = exist_ok
        self._names = []
        self._fds = []  # of the folders in _names; None where not held

    def folder(self, parts):
        """The descriptor (borrowed) of the folder `parts`, a tuple of names below `fd`."""
        names, fds = self._names, self._fds
        shared = 0
        for mine, theirs in zip(parts, names):
            if mine != theirs:
                break
            shared += 1
        if shared == len(parts) == len(names):
            return fds[-1] if fds else self.fd
        self._leave(shared)
        while names and fds[-1] is None:
            names.pop()
            fds.pop()
        for depth in range(len(names), len(parts)):
            self._enter(parts[depth], new=self.create and depth >= shared)
        return fds[-1] if fds else self.fd

    def _leave(self, depth):
        names, fds = self._names, self._fds
        while len(fds) > depth:
            fd = fds.pop()
            names.pop()
            if fd is not None:
                os.close(fd)

    def _enter(self, name, new):
        fds = self._fds
        above = fds[-1] if fds else self.fd
        if new:
            try:
                os.mkdir(name, dir_fd=above)
            except FileExistsError:
                if not self.exist_ok:
                    raise
        child = open_folder(above, name)
        if len(fds) > self.KEPT:
            os.close(above)
            fds[-1] = None
        fds.append(child)
        self._names.append(name)

    def close(self):
        self._leave(0)
