"""Extraction of zip archives into the storage root, for the task unzip.

The zipfile module reads the central directory (after the end record has
shown that its size and member count are within the limits); the members'
data is read here, through decompressors asked for at most one chunk of
output per call (see quop.files.inflaters), so that no member, however small
and however it lies about its size, can inflate in memory before it is
counted. A large archive's members are written by several threads at once
(see quop.files.unzip_threads). Everything is written
relative to descriptors (see quop.files.storage): into a hidden staging folder of
the root, moved into place in one rename at the end (see quop.files.attempts
for its name and for what a redelivered task finds).
"""
import contextlib
import errno
import lzma
import os
import posixpath
import stat
import struct
import zipfile
import zlib

from django.conf import settings

from . import attempts, inflaters, records, unzip_threads
from .errors import ArchiveRefused, DestinationExists, StorageChanged
from .inflaters import ERRORS, METHODS, refused as _refused, unreadable as _unreadable
from .progress import Progress
from .storage import ATTEMPTS, Root, claim_and_move, identity, name_max, open_folder, remove_tree

CHUNK = 1 << 16
LOCAL_HEADER = struct.Struct("<4s22xHH")
# A central directory entry is 46 bytes and a name; this allows long names
# and extra fields, and keeps a directory that lies about its count in bounds.
DIRECTORY_BYTES_PER_MEMBER = 1024


# The archive's records

def _check_end_record(fp, archive):
    """Refuse, from the end record alone, a directory with too many members or out of place."""
    max_members = settings.QUOP_UNZIP_MAX_MEMBERS
    try:
        # zipfile's own reader of the end record (and of its ZIP64 form), so
        # that the figures checked are the ones zipfile goes on to use.
        end = zipfile._EndRecData(fp)
    except (OSError, struct.error):
        end = None
    except zipfile.BadZipFile as error:
        raise ArchiveRefused(f"{archive!r} is not a readable zip archive ({error})") from None
    if end is None:
        raise ArchiveRefused(
            f"{archive!r} is not a readable zip archive (it has no end of central directory record)"
        )
    members = end[zipfile._ECD_ENTRIES_TOTAL]
    if members > max_members:
        raise ArchiveRefused(
            f"archive {archive!r} has {members} members, more than "
            f"QUOP_UNZIP_MAX_MEMBERS={max_members}"
        )
    size, offset, location = end[zipfile._ECD_SIZE], end[zipfile._ECD_OFFSET], end[zipfile._ECD_LOCATION]
    if end[zipfile._ECD_SIGNATURE] == zipfile.stringEndArchive64:
        location -= zipfile.sizeEndCentDir64 + zipfile.sizeEndCentDir64Locator
    if offset + size > location:
        raise ArchiveRefused(
            f"{archive!r} is not a readable zip archive (its central directory is said to end at "
            f"byte {offset + size}, past its own end record at byte {location})"
        )
    most = max_members * DIRECTORY_BYTES_PER_MEMBER + CHUNK
    if size > most:
        raise ArchiveRefused(
            f"archive {archive!r} has a central directory of {size} bytes, more than {most} for "
            f"QUOP_UNZIP_MAX_MEMBERS={max_members} members"
        )


def _member_path(info, archive, longest):
    """The member's path inside the destination, with "/" separators, or ArchiveRefused."""
    name = info.filename
    if name == "":
        raise _refused(info, archive, "has an empty name; the archive is refused")
    # Archives written on Windows may use backslashes; treat them as separators
    # so that "..\\x" cannot pass as a plain name.
    parts = name.replace("\\", "/")
    if parts.startswith("/") or (parts[:1].isalpha() and parts[1:2] == ":"):
        raise _refused(info, archive, "has an absolute path; the archive is refused")
    normal = posixpath.normpath(parts)
    if normal == ".." or normal.startswith("../"):
        raise _refused(info, archive, "leads outside the destination; the archive is refused")
    kind = stat.S_IFMT(info.external_attr >> 16)
    if kind == stat.S_IFLNK:
        raise _refused(info, archive, "is a symbolic link; the archive is refused")
    if kind not in (0, stat.S_IFREG, stat.S_IFDIR):
        raise _refused(info, archive, "is a special file; the archive is refused")
    if info.flag_bits & 0x1:
        raise _refused(info, archive, "is encrypted; encrypted archives are not supported")
    if normal == "." and not info.is_dir():
        raise _refused(info, archive, "has no file name; the archive is refused")
    for part in normal.split("/"):
        size = len(os.fsencode(part))
        if size > longest:
            raise _refused(
                info, archive,
                f"has a name part of {size} bytes, longer than the {longest} the filesystem allows; "
                "the archive is refused",
            )
    if info.compress_type not in METHODS:
        raise _refused(
            info, archive,
            f"is compressed with method {info.compress_type}, which is not supported "
            "(stored, deflate, bzip2 and LZMA are)",
        )
    return normal


def _check_totals(infos, archive):
    """Refuse an archive over the limits on members, bytes and name bytes; returns the bytes declared."""
    max_members = settings.QUOP_UNZIP_MAX_MEMBERS
    if len(infos) > max_members:
        raise ArchiveRefused(
            f"archive {archive!r} has {len(infos)} members, more than "
            f"QUOP_UNZIP_MAX_MEMBERS={max_members}"
        )
    max_bytes = settings.QUOP_UNZIP_MAX_BYTES
    declared = sum(info.file_size for info in infos)
    if declared > max_bytes:
        raise ArchiveRefused(
            f"archive {archive!r} declares {declared} bytes uncompressed, more than "
            f"QUOP_UNZIP_MAX_BYTES={max_bytes}"
        )
    max_names = settings.QUOP_UNZIP_MAX_NAME_BYTES
    names = sum(len(os.fsencode(info.filename)) for info in infos)
    if names > max_names:
        raise ArchiveRefused(
            f"archive {archive!r} has {names} bytes of member names, more than "
            f"QUOP_UNZIP_MAX_NAME_BYTES={max_names}"
        )
    return declared


def _check_neighbours(plan, order, archive):
    """Refuse a file twice, or a file with anything below it: in `order` they are neighbours."""
    for before, after in zip(order, order[1:]):
        (_, first, first_is_folder), (_, second, second_is_folder) = plan[before], plan[after]
        if first == second and not first_is_folder and not second_is_folder:
            raise ArchiveRefused(f"archive {archive!r} holds {first!r} twice; the archive is refused")
        if (first == second and first_is_folder != second_is_folder) or (
                not first_is_folder and second.startswith(first + "/")):
            raise ArchiveRefused(
                f"archive {archive!r} holds {first!r} both as a file and as a folder; "
                "the archive is refused"
            )


def _check_folders(plan, order, archive):
    """Refuse an archive whose members make more folders than QUOP_UNZIP_MAX_FOLDERS.

    In `order` the members below one folder come together, so each member
    makes only the folders it does not share with the one before it.
    """
    most = settings.QUOP_UNZIP_MAX_FOLDERS
    made = 0
    previous = []
    for index in order:
        _, path, is_folder = plan[index]
        parts = path.split("/")
        folders = parts if is_folder else parts[:-1]
        shared = 0
        for mine, theirs in zip(folders, previous):
            if mine != theirs:
                break
            shared += 1
        made += len(folders) - shared
        if made > most:
            raise ArchiveRefused(
                f"archive {archive!r} makes more than QUOP_UNZIP_MAX_FOLDERS={most} folders; "
                "the archive is refused"
            )
        previous = folders


def _plan_extraction(zf, archive, longest):
    """Check every member before anything is written; returns ((info, path, is_folder) in order, bytes)."""
    infos = zf.infolist()
    declared = _check_totals(infos, archive)
    plan = []
    for info in infos:
        path = _member_path(info, archive, longest)
        if path != ".":
            plan.append((info, path, info.is_dir()))
    # Sorted with "/" as the lowest character, everything below a path comes
    # right after it, without a set of every folder on every path (quadratic
    # in the depth of the names).
    order = sorted(range(len(plan)), key=lambda i: plan[i][1].replace("/", "\0"))
    _check_neighbours(plan, order, archive)
    _check_folders(plan, order, archive)
    return plan, declared


def _data_offset(fd, info, archive):
    """Where the member's compressed data starts: after its local header, name and extra field."""
    header = os.pread(fd, LOCAL_HEADER.size, info.header_offset)
    if len(header) != LOCAL_HEADER.size or header[:4] != zipfile.stringFileHeader:
        raise _unreadable(info, archive, "its local header is missing")
    name_size, extra_size = LOCAL_HEADER.unpack(header)[1:]
    return info.header_offset + LOCAL_HEADER.size + name_size + extra_size


def _check_data_apart(fd, infos, directory, archive):
    """Refuse members whose local records overlap: each member's header and data end before the next.

    Entries that share their data pass every size check (each declares what
    it holds) yet make the same bytes inflate once per entry; with the
    records kept apart, what is inflated is bounded by the archive's size.
    """
    ordered = sorted(infos, key=lambda info: info.header_offset)
    for info, following in zip(ordered, ordered[1:] + [None]):
        end = _data_offset(fd, info, archive) + info.compress_size
        if following is not None and end > following.header_offset:
            raise _refused(
                info, archive,
                f"shares its data with member {following.filename!r} (their records overlap); "
                "the archive is refused",
            )
        if following is None and end > directory:
            raise _refused(info, archive, "runs into the central directory; the archive is refused")


class _Data:
    """A member's compressed data, read at its own offsets (os.pread), so threads share the descriptor."""

    def __init__(self, fd, info, archive):
        self.fd = fd
        self.offset = _data_offset(fd, info, archive)
        self.left = info.compress_size

    def read(self, most=CHUNK):
        data = os.pread(self.fd, min(most, self.left), self.offset)
        self.offset += len(data)
        self.left -= len(data)
        return data


def _member_chunks(fd, info, archive, shared):
    """The member's content, at most CHUNK bytes at a time, checked against its size and CRC."""
    data = _Data(fd, info, archive)
    make, dictionary = METHODS[info.compress_type](data.read, info, archive)
    with shared.dictionary(dictionary):
        try:
            decompressor = make()
        except lzma.LZMAError as error:
            raise _unreadable(info, archive, f"its LZMA properties are not valid: {error}") from None
        produced = 0
        crc = 0
        for out in _inflated(decompressor, data, info, archive):
            produced += len(out)
            if produced > info.file_size:
                raise _unreadable(info, archive, f"it inflates past the {info.file_size} bytes it declares")
            crc = inflaters.crc32(out, crc)
            yield out
    if data.left:
        raise _unreadable(info, archive, "its data is cut short")
    if produced != info.file_size:
        raise _unreadable(info, archive, f"it gives {produced} of the {info.file_size} bytes it declares")
    if crc != info.CRC:
        raise _unreadable(info, archive, "its CRC does not match")


def _inflated(decompressor, data, info, archive):
    """What the decompressor gives for the member's data, chunk by chunk, until its end or the data's."""
    def inflate(chunk):
        try:
            return decompressor.decompress(chunk, CHUNK)
        except ERRORS as error:
            raise _unreadable(info, archive, error) from None

    while True:
        if not decompressor.needs_input:
            out = inflate(b"")
        else:
            chunk = data.read()
            if chunk:
                out = inflate(chunk)
            elif decompressor.eof or data.left:
                return
            else:
                # The input is all in: drain what the decompressor still holds.
                out = inflate(b"")
                if not out:
                    return
        if out:
            yield out
        if decompressor.eof:
            return


# Writing, relative to descriptors

class _Folders:
    """Folders under one folder, opened by walking from its descriptor, the last one kept open."""

    def __init__(self, fd, create):
        self.fd = fd
        self.create = create
        self._parts = ()
        self._folder = os.dup(fd)

    def folder(self, parts):
        """The descriptor of the folder `parts` (borrowed), made if missing when creating."""
        if parts == self._parts:
            return self._folder
        if parts[:len(self._parts)] == self._parts:
            start, rest = self._folder, parts[len(self._parts):]
        else:
            start, rest = self.fd, parts
        fd = os.dup(start)
        try:
            for part in rest:
                if self.create:
                    with contextlib.suppress(FileExistsError):
                        os.mkdir(part, dir_fd=fd)
                child = open_folder(fd, part)
                os.close(fd)
                fd = child
        except BaseException:
            os.close(fd)
            raise
        os.close(self._folder)
        self._parts, self._folder = parts, fd
        return fd

    def close(self):
        os.close(self._folder)


class _Staging(_Folders):
    """A hidden folder of the root that the members are written into."""

    def __init__(self, root, task_id):
        self.root = root
        self.name = attempts.staging_name("unzip", task_id)
        os.mkdir(self.name, dir_fd=root.fd)
        try:
            fd = open_folder(root.fd, self.name)
            try:
                self.identity = identity(fd)
                super().__init__(fd, create=True)
            except BaseException:
                os.close(fd)
                raise
        except BaseException:
            with contextlib.suppress(OSError):
                os.rmdir(self.name, dir_fd=root.fd)
            raise

    def remove(self):
        """Close the staging folder and remove it, if it is still ours where it was left."""
        self.close()
        with contextlib.suppress(OSError), self.root.spare():
            if identity(self.root.fd, self.name) == self.identity:
                remove_tree(self.root.fd, self.name, self.name)

    def close(self):
        if self.fd is not None:
            super().close()
            os.close(self.fd)
            self.fd = None


def _all_there(fd, extracted):
    """Whether every extracted file is in the folder `fd` as a regular file."""
    folders = _Folders(fd, create=False)
    try:
        for path in extracted:
            parts = tuple(path.split("/"))
            status = os.stat(parts[-1], dir_fd=folders.folder(parts[:-1]), follow_symlinks=False)
            if not stat.S_ISREG(status.st_mode):
                return False
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP):
            return False
        raise
    finally:
        folders.close()
    return True


def _extract(fd, plan, staging, archive, declared):
    """Write the planned members under `staging`, on one thread or several; returns the files' paths.

    The folders are made first, on this thread; then each thread takes the
    next file, opens its folder with a walker of its own and writes it.
    """
    files = []
    for info, path, is_folder in plan:
        parts = tuple(path.split("/"))
        staging.folder(parts if is_folder else parts[:-1])
        if not is_folder:
            files.append((info, parts))
    threads = unzip_threads.threads_for(len(files), declared)
    progress = Progress(declared)
    shared = unzip_threads.Shared(settings.QUOP_UNZIP_MAX_LZMA_DICTIONARY, progress if threads == 1 else None)
    if threads > 1:
        # The largest first, so that no thread is left with a large one at the end.
        jobs = unzip_threads.Jobs(sorted(files, key=lambda file: -file[0].file_size))
    else:
        jobs = unzip_threads.Jobs(files)
    unzip_threads.run(threads, lambda: _write_files(fd, jobs, staging.fd, archive, shared), shared,
                      lambda: progress.add(shared.unreported()))
    return ["/".join(parts) for _, parts in files]


def _write_files(fd, jobs, staging_fd, archive, shared):
    """Write the members taken from `jobs` into their folders under `staging_fd` until none is left."""
    folders = _Folders(staging_fd, create=False)
    try:
        for info, parts in jobs:
            created = os.open(parts[-1], os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                              0o666, dir_fd=folders.folder(parts[:-1]))
            with os.fdopen(created, "wb") as out, \
                    contextlib.closing(_member_chunks(fd, info, archive, shared)) as chunks:
                for chunk in chunks:
                    shared.add(len(chunk))
                    out.write(chunk)
    finally:
        folders.close()


def _open_archive(root, archive):
    """The archive as a binary file, opened beneath the root; refuses anything but a regular file."""
    try:
        place = root.locate(archive, "archive", follow=True)
    except FileNotFoundError:
        raise FileNotFoundError(f"there is no archive {archive!r} in the storage root") from None
    with place:
        try:
            # Non-blocking, so that a FIFO put there cannot hold the task at open().
            fd = os.open(place.name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                         dir_fd=place.fd)
        except FileNotFoundError:
            raise FileNotFoundError(f"there is no archive {archive!r} in the storage root") from None
        except OSError as error:
            raise _unopened(archive, error) from None
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        if stat.S_ISDIR(mode):
            raise ArchiveRefused(f"{archive!r} is a folder, not a zip archive")
        raise ArchiveRefused(f"{archive!r} is not a regular file; only zip files are extracted")
    return os.fdopen(fd, "rb")


def _unopened(archive, error):
    """What an archive that could not be opened is, for its errno."""
    if error.errno == errno.ELOOP:
        return StorageChanged(f"the archive {archive!r} was swapped for a link while the task opened it; try again")
    if error.errno == errno.ENXIO:
        # A socket.
        return ArchiveRefused(f"{archive!r} is not a regular file; only zip files are extracted")
    if error.errno in (errno.EACCES, errno.EPERM):
        return PermissionError(
            f"the worker may not read the archive {archive!r} ({error.strerror}); "
            "let the worker's user read it"
        )
    return error


def _check_destination(root, destination):
    try:
        place = root.locate(destination, "destination")
    except FileNotFoundError:
        return  # a folder on the way is missing: so is the destination
    with place:
        if place.status() is not None:
            raise DestinationExists(
                f"the destination {place.shown!r} already exists; delete it or choose another"
            )


def _check_moved(root, place, moved, extracted):
    """Every extracted file is in the tree `moved` to the place, or the tree is taken out again."""
    try:
        # Another process may have taken files out of the staging folder.
        if not _all_there(moved, extracted):
            raise StorageChanged(
                f"files extracted for {place.shown!r} were removed by another process "
                "during extraction; nothing was put in place, try again"
            )
    except BaseException:
        with contextlib.suppress(OSError), root.spare():
            remove_tree(place.fd, place.name, place.shown)
        raise


def _move_into_place(root, staging, destination, extracted, before_move):
    """Rename staging to the destination, making the folders above it; returns the shown path.

    `before_move` is called with the shown path right before the rename.
    """
    for _ in range(ATTEMPTS):
        with root.locate(destination, "destination", create=True) as place:
            try:
                before_move(place.shown)
                claim_and_move(place, root.fd, staging.name, staging.identity)
                _check_moved(root, place, staging.fd, extracted)
            except FileNotFoundError:
                # A folder on the way was removed meanwhile (another task tidying up): again.
                place.remove_created()
                continue
            except BaseException:
                place.remove_created()
                raise
            return place.shown
    raise StorageChanged(
        f"the folders above the destination {destination!r} kept vanishing while the task "
        "created them; try again"
    )


def _result(shown, extracted):
    return sorted(posixpath.join(shown, path) for path in extracted)


def extract(archive, destination=None, attempt=attempts.DIRECT_CALL):
    """The task unzip: see quop.files.tasks. `attempt` is the task's (see quop.files.attempts)."""
    with Root() as root:
        root.split(archive, "archive")
        if destination is None:
            stem, suffix = posixpath.splitext(archive.rstrip("/"))
            if not suffix:
                raise ArchiveRefused(
                    f"archive {archive!r} has no suffix to strip for a destination; name one"
                )
            destination = stem
        call = [archive, destination]
        done = records.finished(root, attempt.task_id, call, destination)
        if done is not None:
            return done  # an earlier attempt of this task moved its files into place
        with _open_archive(root, archive) as fp:
            _check_destination(root, destination)
            _check_end_record(fp, archive)
            try:
                zf = zipfile.ZipFile(fp)
            except UnicodeDecodeError as error:
                raise ArchiveRefused(
                    f"{archive!r} has a member name that is marked UTF-8 but is not ({error}); "
                    "the archive is refused"
                ) from None
            except (zipfile.BadZipFile, NotImplementedError, struct.error, zlib.error, EOFError,
                    OSError, ValueError) as error:
                raise ArchiveRefused(f"{archive!r} is not a readable zip archive ({error})") from None
            with zf:
                plan, declared = _plan_extraction(zf, archive, name_max(root.fd))
                _check_data_apart(fp.fileno(), zf.infolist(), zf.start_dir, archive)
            # Extract into a hidden folder of the root, then move it into place in
            # one rename: a failure never leaves a half-filled destination.
            staging = _Staging(root, attempt.task_id)
            try:
                try:
                    extracted = _extract(fp.fileno(), plan, staging, archive, declared)
                except OSError as error:
                    if error.errno in (errno.ENOENT, errno.ELOOP, errno.ENOTDIR, errno.EEXIST):
                        raise StorageChanged(
                            f"the staging folder of {archive!r} was changed by another process "
                            "during extraction; nothing was put in place, try again"
                        ) from None
                    raise
                shown = _move_into_place(root, staging, destination, extracted, lambda shown: records.write(
                    root, attempt.task_id, call, staging.identity, _result(shown, extracted)))
            except BaseException:
                staging.remove()
                raise
            finally:
                staging.close()
    return _result(shown, extracted)
