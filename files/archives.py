"""Extraction of zip archives into the storage root, for the task unzip."""
import os
import posixpath
import shutil
import stat
import zipfile
import zlib

from django.conf import settings

from .errors import ArchiveRefused, DestinationExists
from .storage import hidden_name, locate_inside, make_parents, relative_to_root, remove_folders, storage_root

CHUNK = 1 << 16


def _copy_capped(source, out, counted, limit, too_much):
    """Copy `source` into `out` by chunks; returns `counted` plus the bytes copied.

    Raises too_much() as soon as the count passes `limit`, before writing the chunk.
    """
    while True:
        chunk = source.read(CHUNK)
        if not chunk:
            return counted
        counted += len(chunk)
        if counted > limit:
            raise too_much()
        out.write(chunk)


def _member_path(info, archive):
    """The member's path inside the destination, with "/" separators, or ArchiveRefused."""
    name = info.filename
    shown = f"member {name!r} of {archive!r}"
    # Archives written on Windows may use backslashes; treat them as separators
    # so that "..\\x" cannot pass as a plain name.
    parts = name.replace("\\", "/")
    if parts.startswith("/") or (parts[:1].isalpha() and parts[1:2] == ":"):
        raise ArchiveRefused(f"{shown} has an absolute path; the archive is refused")
    normal = posixpath.normpath(parts)
    if normal == ".." or normal.startswith("../"):
        raise ArchiveRefused(f"{shown} leads outside the destination; the archive is refused")
    kind = stat.S_IFMT(info.external_attr >> 16)
    if kind == stat.S_IFLNK:
        raise ArchiveRefused(f"{shown} is a symbolic link; the archive is refused")
    if kind not in (0, stat.S_IFREG, stat.S_IFDIR):
        raise ArchiveRefused(f"{shown} is a special file; the archive is refused")
    if info.flag_bits & 0x1:
        raise ArchiveRefused(f"{shown} is encrypted; encrypted archives are not supported")
    if normal == "." and not info.is_dir():
        raise ArchiveRefused(f"{shown} has no file name; the archive is refused")
    return normal


def _plan_extraction(zf, archive):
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
    files = set()
    folders = set()
    for info in infos:
        path = _member_path(info, archive)
        if path == ".":
            continue
        is_folder = info.is_dir()
        if path in files:
            raise ArchiveRefused(f"archive {archive!r} holds {path!r} twice; the archive is refused")
        (folders if is_folder else files).add(path)
        parent = posixpath.dirname(path)
        while parent:
            folders.add(parent)
            parent = posixpath.dirname(parent)
        plan.append((info, path, is_folder))
    clash = files & folders
    if clash:
        raise ArchiveRefused(
            f"archive {archive!r} holds {min(clash)!r} both as a file and as a folder; "
            "the archive is refused"
        )
    return plan


def _extract(zf, plan, staging, archive):
    """Write the planned members under `staging`; returns the files' paths."""
    max_bytes = settings.QUOP_UNZIP_MAX_BYTES

    def too_much():
        return ArchiveRefused(
            f"archive {archive!r} inflates past QUOP_UNZIP_MAX_BYTES={max_bytes} bytes; "
            "the archive is refused"
        )

    written = 0
    extracted = []
    for info, path, is_folder in plan:
        target = os.path.join(staging, *path.split("/"))
        if is_folder:
            os.makedirs(target, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        try:
            with zf.open(info) as source, open(target, "xb") as out:
                # Count what really comes out, whatever the headers said.
                written = _copy_capped(source, out, written, max_bytes, too_much)
        except (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError, RuntimeError) as error:
            raise ArchiveRefused(
                f"member {info.filename!r} of {archive!r} cannot be read ({error}); "
                "the archive is damaged or uses an unsupported format"
            ) from None
        extracted.append(path)
    return extracted


def extract(archive, destination=None):
    """The task unzip: see files.tasks."""
    root = storage_root()
    source = locate_inside(archive, "archive", root)
    if destination is None:
        stem, suffix = posixpath.splitext(archive.rstrip("/"))
        if not suffix:
            raise ArchiveRefused(
                f"archive {archive!r} has no suffix to strip for a destination; name one"
            )
        destination = stem
    target = locate_inside(destination, "destination", root)
    shown = relative_to_root(target, root)
    if os.path.lexists(target):
        raise DestinationExists(
            f"the destination {shown!r} already exists; delete it or choose another"
        )
    try:
        zf = zipfile.ZipFile(source)
    except FileNotFoundError:
        raise FileNotFoundError(f"there is no archive {archive!r} in the storage root") from None
    except IsADirectoryError:
        raise ArchiveRefused(f"{archive!r} is a folder, not a zip archive") from None
    except (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError) as error:
        raise ArchiveRefused(f"{archive!r} is not a readable zip archive ({error})") from None
    with zf:
        plan = _plan_extraction(zf, archive)
        # Extract into a hidden folder of the root, then move it into place in
        # one rename: a failure never leaves a half-filled destination.
        staging = hidden_name(root, "unzip-")
        os.mkdir(staging)
        try:
            extracted = _extract(zf, plan, staging, archive)
            created = make_parents(target, root)
            try:
                if os.path.lexists(target):
                    raise DestinationExists(
                        f"the destination {shown!r} appeared during extraction; nothing was changed"
                    )
                os.rename(staging, target)
            except BaseException:
                remove_folders(created)
                raise
        except BaseException:
            shutil.rmtree(staging, ignore_errors=True)
            raise
    return sorted(posixpath.join(shown, path) for path in extracted)
