"""Extraction of zip archives into the storage root, for the task unzip.

The zipfile module reads the central directory (after the end record has
shown that its size and member count are within the limits); the members'
data is read here, through decompressors asked for at most one chunk of
output per call, so that no member, however small and however it lies about
its size, can inflate in memory before it is counted. Everything is written
relative to descriptors (see quop.files.storage): into a hidden staging folder of
the root, moved into place in one rename at the end (see quop.files.attempts
for its name and for what a redelivered task finds).
"""
import bz2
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

from . import attempts
from .errors import ArchiveRefused, DestinationExists, StorageChanged
from .progress import Progress
from .storage import ATTEMPTS, Root, claim_and_move, identity, name_max, open_folder, remove_tree

CHUNK = 1 << 16
LOCAL_HEADER = struct.Struct("<4s22xHH")
# A central directory entry is 46 bytes and a name; this allows long names
# and extra fields, and keeps a directory that lies about its count in bounds.
DIRECTORY_BYTES_PER_MEMBER = 1024


def _refused(info, archive, why):
    return ArchiveRefused(f"member {info.filename!r} of {archive!r} {why}")


def _unreadable(info, archive, why):
    return _refused(info, archive, f"cannot be read ({why}); the archive is damaged or hostile")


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


def _plan_extraction(zf, archive, longest):
    """Check every member before anything is written; returns (info, path, is_folder) in order."""
    max_bytes = settings.QUOP_UNZIP_MAX_BYTES
    max_members = settings.QUOP_UNZIP_MAX_MEMBERS
    infos = zf.infolist()
    if len(infos) > max_members:
        raise ArchiveRefused(
            f"archive {archive!r} has {len(infos)} members, more than "
            f"QUOP_UNZIP_MAX_MEMBERS={max_members}"
        )
    declared = sum(info.file_size for info in infos)
    if declared > max_bytes:
        raise ArchiveRefused(
            f"archive {archive!r} declares {declared} bytes uncompressed, more than "
            f"QUOP_UNZIP_MAX_BYTES={max_bytes}"
        )
    plan = []
    for info in infos:
        path = _member_path(info, archive, longest)
        if path != ".":
            plan.append((info, path, info.is_dir()))
    # Sorted with "/" as the lowest character, everything below a path comes
    # right after it: a file with anything below it, or a file twice, shows
    # as a neighbour, without a set of every folder on every path (quadratic
    # in the depth of the names).
    order = sorted(range(len(plan)), key=lambda i: plan[i][1].replace("/", "\0"))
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
    return plan, declared


# Bounded decompression: each decompressor's decompress(data, max_length)
# returns at most max_length bytes and keeps the rest of its input.

class _Stored:
    needs_input = True
    eof = False

    def decompress(self, data, max_length):
        return data


class _Inflate:
    """zlib's raw deflate with the bz2 and lzma decompressors' interface."""

    def __init__(self):
        self._zlib = zlib.decompressobj(-zlib.MAX_WBITS)
        self.needs_input = True

    @property
    def eof(self):
        return self._zlib.eof

    def decompress(self, data, max_length):
        data = self._zlib.unconsumed_tail + data
        out = self._zlib.decompress(data, max_length)
        self.needs_input = not self._zlib.unconsumed_tail and len(out) < max_length
        return out


def _lzma(read, info, archive):
    """An LZMA decompressor from the member's own header (version, properties size, properties)."""
    header = read(4)
    if len(header) != 4:
        raise _unreadable(info, archive, "its LZMA header is cut short")
    size = int.from_bytes(header[2:4], "little")
    properties = read(size)
    if size != 5 or len(properties) != 5 or properties[0] >= 9 * 5 * 5:
        raise _unreadable(info, archive, "its LZMA properties are not valid")
    model, dictionary = properties[0], int.from_bytes(properties[1:5], "little")
    # A dictionary never needs to be larger than all the output, and the
    # decoder allocates all of it at once.
    needed = max(min(dictionary, info.file_size), 4096)
    most = settings.QUOP_UNZIP_MAX_LZMA_DICTIONARY
    if needed > most:
        raise _refused(
            info, archive,
            f"asks for an LZMA dictionary of {needed} bytes, more than "
            f"QUOP_UNZIP_MAX_LZMA_DICTIONARY={most}; the archive is refused",
        )
    lc, model = model % 9, model // 9
    lp, pb = model % 5, model // 5
    return lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA1, "dict_size": needed, "lc": lc, "lp": lp, "pb": pb},
    ])


METHODS = {
    zipfile.ZIP_STORED: lambda read, info, archive: _Stored(),
    zipfile.ZIP_DEFLATED: lambda read, info, archive: _Inflate(),
    zipfile.ZIP_BZIP2: lambda read, info, archive: bz2.BZ2Decompressor(),
    zipfile.ZIP_LZMA: _lzma,
}


def _data_offset(fp, info, archive):
    """Where the member's compressed data starts: after its local header, name and extra field."""
    fp.seek(info.header_offset)
    header = fp.read(LOCAL_HEADER.size)
    if len(header) != LOCAL_HEADER.size or header[:4] != zipfile.stringFileHeader:
        raise _unreadable(info, archive, "its local header is missing")
    name_size, extra_size = LOCAL_HEADER.unpack(header)[1:]
    return info.header_offset + LOCAL_HEADER.size + name_size + extra_size


def _check_data_apart(fp, infos, directory, archive):
    """Refuse members whose local records overlap: each member's header and data end before the next.

    Entries that share their data pass every size check (each declares what
    it holds) yet make the same bytes inflate once per entry; with the
    records kept apart, what is inflated is bounded by the archive's size.
    """
    ordered = sorted(infos, key=lambda info: info.header_offset)
    for info, following in zip(ordered, ordered[1:] + [None]):
        end = _data_offset(fp, info, archive) + info.compress_size
        if following is not None and end > following.header_offset:
            raise _refused(
                info, archive,
                f"shares its data with member {following.filename!r} (their records overlap); "
                "the archive is refused",
            )
        if following is None and end > directory:
            raise _refused(info, archive, "runs into the central directory; the archive is refused")


def _member_chunks(fp, info, archive):
    """The member's content, at most CHUNK bytes at a time, checked against its size and CRC."""
    fp.seek(_data_offset(fp, info, archive))
    left = info.compress_size

    def read(most=CHUNK):
        nonlocal left
        data = fp.read(min(most, left))
        left -= len(data)
        return data

    try:
        decompressor = METHODS[info.compress_type](read, info, archive)
    except lzma.LZMAError as error:
        raise _unreadable(info, archive, f"its LZMA properties are not valid: {error}") from None

    def inflate(data):
        try:
            return decompressor.decompress(data, CHUNK)
        except (zlib.error, lzma.LZMAError, OSError, EOFError) as error:
            raise _unreadable(info, archive, error) from None

    produced = 0
    crc = 0
    data = b""
    while True:
        if decompressor.needs_input:
            data = read()
            if not data:
                if decompressor.eof or left:
                    break
                # The input is all in: drain what the decompressor still holds.
                out = inflate(b"")
                if not out:
                    break
            else:
                out = inflate(data)
        else:
            out = inflate(b"")
        produced += len(out)
        if produced > info.file_size:
            raise _unreadable(info, archive, f"it inflates past the {info.file_size} bytes it declares")
        if out:
            crc = zlib.crc32(out, crc)
            yield out
        if decompressor.eof:
            break
    if left:
        raise _unreadable(info, archive, "its data is cut short")
    if produced != info.file_size:
        raise _unreadable(info, archive, f"it gives {produced} of the {info.file_size} bytes it declares")
    if crc != info.CRC:
        raise _unreadable(info, archive, "its CRC does not match")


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


def _extract(fp, plan, staging, archive, declared):
    """Write the planned members under `staging`; returns the files' paths."""
    progress = Progress(declared)
    extracted = []
    for info, path, is_folder in plan:
        parts = tuple(path.split("/"))
        if is_folder:
            staging.folder(parts)
            continue
        folder = staging.folder(parts[:-1])
        fd = os.open(parts[-1], os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o666, dir_fd=folder)
        with os.fdopen(fd, "wb") as out:
            for chunk in _member_chunks(fp, info, archive):
                out.write(chunk)
                progress.add(len(chunk))
        extracted.append(path)
    return extracted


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
        done = attempts.finished(root, attempt.task_id, call, destination)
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
                _check_data_apart(fp, zf.infolist(), zf.start_dir, archive)
            # Extract into a hidden folder of the root, then move it into place in
            # one rename: a failure never leaves a half-filled destination.
            staging = _Staging(root, attempt.task_id)
            try:
                try:
                    extracted = _extract(fp, plan, staging, archive, declared)
                except OSError as error:
                    if error.errno in (errno.ENOENT, errno.ELOOP, errno.ENOTDIR, errno.EEXIST):
                        raise StorageChanged(
                            f"the staging folder of {archive!r} was changed by another process "
                            "during extraction; nothing was put in place, try again"
                        ) from None
                    raise
                shown = _move_into_place(root, staging, destination, extracted, lambda shown: attempts.record(
                    root, attempt.task_id, call, staging.identity, _result(shown, extracted)))
            except BaseException:
                staging.remove()
                raise
            finally:
                staging.close()
    return _result(shown, extracted)
