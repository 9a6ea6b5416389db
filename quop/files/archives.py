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
import os
import posixpath
import stat
import struct
import zipfile
import zlib

from django.conf import settings

from . import attempts, inflaters, records, unzip_processes, unzip_threads
from .errors import ArchiveRefused, DestinationExists, StorageChanged
from .inflaters import CHUNK, METHODS, refused as _refused, unreadable as _unreadable
from .progress import Progress
from .storage import ATTEMPTS, Folders, Root, claim_and_move, identity, name_max, open_folder, remove_tree

LOCAL_HEADER = struct.Struct("<4s22xHH")
# Members that inflate to more than this go to the threads, where there are
# any: a thread gains on one only for members that keep the inflater busy
# for a while between the calls that need the GIL.
LARGE = 1 << 18
# A member stored, or deflated to about its own size (stored blocks), is
# copied rather than inflated: it gains on a thread only from COPIED_LARGE.
COPIED_RATIO = 0.9
COPIED_LARGE = 1 << 20
# Methods that small members are inflated with in one call.
WHOLE_METHODS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)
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


def _bytes(name):
    """The length of the name in the filesystem's encoding."""
    return len(name) if name.isascii() else len(os.fsencode(name))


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
    for part in normal.split("/") if _bytes(normal) > longest else ():
        size = _bytes(part)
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
    names = sum(_bytes(info.filename) for info in infos)
    if names > max_names:
        raise ArchiveRefused(
            f"archive {archive!r} has {names} bytes of member names, more than "
            f"QUOP_UNZIP_MAX_NAME_BYTES={max_names}"
        )
    return declared


def _check_neighbours(plan, archive):
    """Refuse a file twice, or a file with anything below it: in the plan's order they are neighbours."""
    for (_, first, first_is_folder), (_, second, second_is_folder) in zip(plan, plan[1:]):
        if first == second and not first_is_folder and not second_is_folder:
            raise ArchiveRefused(f"archive {archive!r} holds {first!r} twice; the archive is refused")
        if (first == second and first_is_folder != second_is_folder) or (
                not first_is_folder and second.startswith(first + "/")):
            raise ArchiveRefused(
                f"archive {archive!r} holds {first!r} both as a file and as a folder; "
                "the archive is refused"
            )


def _check_folders(plan, archive):
    """Refuse an archive whose members make more folders than QUOP_UNZIP_MAX_FOLDERS.

    In the plan's order the members below one folder come together, so each
    member makes only the folders it does not share with the one before it.
    """
    most = settings.QUOP_UNZIP_MAX_FOLDERS
    made = 0
    previous = []
    for _, path, is_folder in plan:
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
    """Check every member before anything is written; returns ([(info, path, is_folder)], bytes).

    The plan is sorted with "/" as the lowest character: everything below a
    path comes right after it, so each folder is entered once, and the
    checks need no set of every folder on every path (quadratic in the
    depth of the names).
    """
    infos = zf.infolist()
    declared = _check_totals(infos, archive)
    plan = []
    for info in infos:
        path = _member_path(info, archive, longest)
        if path != ".":
            plan.append((info, path, info.is_dir()))
    plan.sort(key=lambda entry: entry[1].replace("/", "\0"))
    _check_neighbours(plan, archive)
    _check_folders(plan, archive)
    return plan, declared


class _Window:
    """Reads of the archive through one buffer: members that lie together cost one pread between them."""

    SIZE = 1 << 18

    def __init__(self, fd):
        self.fd = fd
        self._start = 0
        self._data = b""

    def read(self, offset, count):
        at = offset - self._start
        if at < 0 or at + count > len(self._data):
            if count > self.SIZE:
                return os.pread(self.fd, count, offset)
            self._start, self._data, at = offset, os.pread(self.fd, self.SIZE, offset), 0
        return self._data[at:at + count]


def _check_data_apart(fd, infos, directory, archive):
    """Refuse members whose local records overlap; returns where each one's data starts, by header offset.

    Entries that share their data pass every size check (each declares what
    it holds) yet make the same bytes inflate once per entry; with the
    records kept apart, what is inflated is bounded by the archive's size.
    """
    ordered = sorted(infos, key=lambda info: info.header_offset)
    window = _Window(fd)
    starts = {}
    for info, following in zip(ordered, ordered[1:] + [None]):
        header = window.read(info.header_offset, LOCAL_HEADER.size)
        if len(header) != LOCAL_HEADER.size or header[:4] != zipfile.stringFileHeader:
            raise _unreadable(info, archive, "its local header is missing")
        name_size, extra_size = LOCAL_HEADER.unpack(header)[1:]
        start = starts[info.header_offset] = info.header_offset + LOCAL_HEADER.size + name_size + extra_size
        end = start + info.compress_size
        if following is not None and end > following.header_offset:
            raise _refused(
                info, archive,
                f"shares its data with member {following.filename!r} (their records overlap); "
                "the archive is refused",
            )
        if following is None and end > directory:
            raise _refused(info, archive, "runs into the central directory; the archive is refused")
    return starts


class _Data:
    """A member's compressed data, read at its own offsets (os.pread), so threads share the descriptor."""

    def __init__(self, fd, start, info, archive):
        self.fd = fd
        self.offset = start
        self.left = info.compress_size
        self.info = info
        self.archive = archive

    def read(self, most):
        if not self.left:
            return b""
        data = os.pread(self.fd, min(most, self.left), self.offset)
        if not data:
            raise _unreadable(self.info, self.archive, "its data is cut short")
        self.offset += len(data)
        self.left -= len(data)
        return data


def _member_chunks(data, info, archive, shared):
    """The member's content, at most STREAM_CHUNK bytes at a time, checked (see quop.files.inflaters)."""
    return inflaters.chunks(data.read, info, archive, shared)


# Writing, relative to descriptors

class _Staging:
    """A hidden folder of the root that the members are written into."""

    def __init__(self, root, task_id):
        self.root = root
        self.name = attempts.staging_name("unzip", task_id)
        os.mkdir(self.name, dir_fd=root.fd)
        try:
            self.fd = open_folder(root.fd, self.name)
            try:
                self.identity = identity(self.fd)
            except BaseException:
                os.close(self.fd)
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
            os.close(self.fd)
            self.fd = None


def _all_there(fd, extracted):
    """Whether every extracted file (in the plan's order) is in the folder `fd` as a regular file."""
    folders = Folders(fd)
    try:
        for parts in extracted:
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


FILE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def _write(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _write_streamed(fd, folder, parts, start, info, archive, shared):
    """Create the member's file and write its content as it inflates, a chunk at a time."""
    out = os.open(parts[-1], FILE_FLAGS, 0o666, dir_fd=folder)
    try:
        with contextlib.closing(_member_chunks(_Data(fd, start, info, archive), info, archive, shared)) as chunks:
            for chunk in chunks:
                shared.add(len(chunk))
                _write(out, chunk)
    finally:
        os.close(out)


def _whole(info):
    """Whether the member is small enough to be read and inflated in one piece."""
    return info.file_size <= CHUNK and info.compress_size <= CHUNK and info.compress_type in WHOLE_METHODS


def _write_member(fd, window, folder, parts, start, info, archive, shared):
    """Write one member into the folder `folder`: whole where it is small, else as it inflates."""
    if not _whole(info):
        _write_streamed(fd, folder, parts, start, info, archive, shared)
        return
    content = inflaters.whole(window.read(start, info.compress_size), info, archive)
    out = os.open(parts[-1], FILE_FLAGS, 0o666, dir_fd=folder)
    try:
        _write(out, content)
    finally:
        os.close(out)
    shared.add(len(content))


def _write_run(fd, staging_fd, run, archive, shared, every=lambda: None):
    """Make the folders and write the files of `run` ((info, names, start, is_folder) in the plan's order).

    `every` is called now and then. The folders are made as they are
    entered, where another process may be making them too.
    """
    folders = Folders(staging_fd, create=True, exist_ok=True)
    window = _Window(fd)
    try:
        for number, (info, parts, start, is_folder) in enumerate(run):
            if is_folder:
                folders.folder(parts)
                continue
            _write_member(fd, window, folders.folder(parts[:-1]), parts, start, info, archive, shared)
            if not number % unzip_processes.REPORT_EVERY:
                every()
    finally:
        folders.close()


def _worth_a_thread(info):
    """Whether the member keeps a thread busy long enough to gain (see LARGE)."""
    copied = info.compress_type in WHOLE_METHODS and info.compress_size >= info.file_size * COPIED_RATIO
    return info.file_size > (COPIED_LARGE if copied else LARGE)


def _shared_out(info):
    """Whether a process may take the member: not large, and not LZMA (whose dictionaries the task's budget holds)."""
    return info.file_size <= LARGE and info.compress_type != zipfile.ZIP_LZMA


class _Counted:
    """What a child process counts its bytes in, reported to the task every REPORT_EVERY members."""

    def __init__(self, report):
        self.count = 0
        self.report = report

    def dictionary(self, size):
        return contextlib.nullcontext()  # no LZMA member is shared out: nothing to hold

    def add(self, count):
        self.count += count

    def send(self):
        count, self.count = self.count, 0
        self.report(count)


def _extract(fd, plan, starts, staging, archive, declared):
    """Write the planned members under `staging`; returns the files' paths, as tuples of names.

    On its own the task's thread goes through the plan in its order, making
    each folder as it enters it and writing each small member whole, from one
    read and one call of the inflater: the least each member can cost. Large
    members go to the threads, where there are any (see
    quop.files.unzip_threads), as soon as their folder is there; once through,
    the task's thread takes its share of them. Thousands of small members
    are shared out to processes (see quop.files.unzip_processes).
    """
    large = [info.file_size for info, _, is_folder in plan if not is_folder and _worth_a_thread(info)]
    files = sum(not is_folder for _, _, is_folder in plan)
    threads = unzip_threads.threads_for(len(large), sum(large), files - len(large))
    small = sum(_shared_out(info) for info, _, is_folder in plan if not is_folder)
    cpus = unzip_threads.configured_threads()
    processes = unzip_processes.processes_for(small, cpus)
    if processes > 1:
        # The CPUs shared between the two by the bytes each side inflates.
        threads = min(threads, 1 + round((cpus - 1) * sum(large) / max(declared, 1)))
        processes = min(processes, cpus - threads + 1)
    extraction = _Extraction(fd, staging.fd, archive, threads, Progress(declared))
    entries = [(info, tuple(path.split("/")), starts[info.header_offset], is_folder) for info, path, is_folder in plan]
    if processes > 1:
        extraction.with_processes(entries, processes)
    else:
        extraction.run(lambda: extraction.go_through(entries))
    return [parts for _, parts, _, is_folder in entries if not is_folder]


class _Extraction:
    """The writing of one archive's members: on the task's thread, its threads and its processes."""

    def __init__(self, fd, staging_fd, archive, threads, progress):
        self.fd = fd
        self.staging_fd = staging_fd
        self.archive = archive
        self.threads = threads
        self.progress = progress
        self.shared = unzip_threads.Shared(settings.QUOP_UNZIP_MAX_LZMA_DICTIONARY,
                                           progress if threads == 1 else None)
        self.jobs = unzip_threads.Jobs(self.shared)

    def threaded(self, info):
        return self.threads > 1 and _worth_a_thread(info)

    def report(self):
        """What the threads wrote, reported as progress (on the task's thread)."""
        if self.threads > 1:
            self.progress.add(self.shared.unreported())

    def run(self, own_work):
        unzip_threads.run(self.threads, self.write_jobs, own_work, self.shared, self.report)

    def write_jobs(self, after=lambda: None):
        """Write the large members the jobs hold, one after the other, until none is left."""
        folders = Folders(self.staging_fd)
        try:
            for info, parts, start in self.jobs:
                _write_streamed(self.fd, folders.folder(parts[:-1]), parts, start, info, self.archive, self.shared)
                after()
        finally:
            folders.close()

    def go_through(self, entries):
        """Make the folders and write the files of `entries` (the plan's), the large ones given to the threads."""
        folders = Folders(self.staging_fd, create=True)
        window = _Window(self.fd)
        try:
            for info, parts, start, is_folder in entries:
                if is_folder:
                    folders.folder(parts)
                    continue
                folder = folders.folder(parts[:-1])
                if self.threaded(info):
                    self.jobs.put((info, parts, start))
                else:
                    _write_member(self.fd, window, folder, parts, start, info, self.archive, self.shared)
                self.report()
        finally:
            folders.close()
        self.jobs.close()
        self.write_jobs(self.report)

    def with_processes(self, entries, processes):
        """Share the small members out to `processes` - 1 children and the task's thread.

        Each process makes the folders of its own run of the plan; the folders
        of the large members, which the threads write, are made first.
        """
        large, mine, shares = [], [], []
        for entry in entries:
            info, _, _, is_folder = entry
            (shares if is_folder else large if self.threaded(info) else shares if _shared_out(info) else mine
             ).append(entry)
        folders = Folders(self.staging_fd, create=True, exist_ok=True)
        try:
            for _, parts, _, _ in large:
                folders.folder(parts[:-1])
        finally:
            folders.close()
        # In runs of the plan's order, so that each process walks its folders once.
        size = -(-len(shares) // processes)
        runs = [shares[at:at + size] for at in range(0, len(shares), size)]
        children = unzip_processes.Children(self.progress.add)

        def look():
            children.look()
            self.report()

        def own_work():
            for info, parts, start, _ in large:
                self.jobs.put((info, parts, start))
            _write_run(self.fd, self.staging_fd, runs[0] + left + mine, self.archive, self.shared, look)
            self.jobs.close()
            self.write_jobs(self.report)
            children.wait(self.report)

        left = []  # the runs no child could be forked for
        try:
            for run in runs[1:]:
                if not children.start(lambda send, run=run: _write_in_child(self.fd, self.staging_fd, run,
                                                                            self.archive, send)):
                    left += run
            self.run(own_work)
        except BaseException:
            children.stop()
            raise


def _write_in_child(fd, staging_fd, run, archive, send):
    counted = _Counted(send)
    _write_run(fd, staging_fd, run, archive, counted, counted.send)
    counted.send()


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
            return place.shown
    raise StorageChanged(
        f"the folders above the destination {destination!r} kept vanishing while the task "
        "created them; try again"
    )


def _result(shown, extracted):
    return sorted(["/".join((shown,) + parts) for parts in extracted])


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
                starts = _check_data_apart(fp.fileno(), zf.infolist(), zf.start_dir, archive)
            # Extract into a hidden folder of the root, then move it into place in
            # one rename: a failure never leaves a half-filled destination.
            staging = _Staging(root, attempt.task_id)
            try:
                try:
                    extracted = _extract(fp.fileno(), plan, starts, staging, archive, declared)
                except OSError as error:
                    if error.errno in (errno.ENOENT, errno.ELOOP, errno.ENOTDIR, errno.EEXIST):
                        raise StorageChanged(
                            f"the staging folder of {archive!r} was changed by another process "
                            "during extraction; nothing was put in place, try again"
                        ) from None
                    raise
                results = {}

                def record(shown):
                    results[shown] = _result(shown, extracted)
                    records.write(root, attempt.task_id, call, staging.identity, results[shown])
                shown = _move_into_place(root, staging, destination, extracted, record)
            except BaseException:
                staging.remove()
                raise
            finally:
                staging.close()
    return results[shown]
