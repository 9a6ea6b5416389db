"""The file tasks, run in this process against a storage root in a temporary folder.

The hostile table is the heart: each input is refused with its error, and
neither the storage root nor the folder beside it changes at all.
"""
import hashlib
import ipaddress
import json
import os
import random
import re
import resource
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib

import pytest
from django.conf import settings

if not settings.configured:
    settings.configure(INSTALLED_APPS=[], OWNERS_FOLDER=tempfile.mkdtemp(prefix="quop-owners-"))

from celery import Celery  # noqa: E402
from django.test import override_settings  # noqa: E402

from quop.files import archives, errors, inflaters, unzip_threads  # noqa: E402
from quop.files.errors import (  # noqa: E402
    ArchiveRefused,
    DestinationExists,
    DownloadFailed,
    DownloadRefused,
    PathRefused,
    StorageUnwritable,
)
from quop.files.tasks import delete_path, download, unzip  # noqa: E402
from project_helpers import (  # noqa: E402
    LOOPBACK_NETWORKS,
    LocalHTTPServer,
    damage_member,
    free_port,
    member,
    patch_end_record,
    project_env,
    replace_name_bytes,
    set_lzma_dictionary,
    ROOT,
    set_method,
    share_data,
    snapshot,
    span_disks,
    stretch_data,
    understate_sizes,
    write_zip,
)

TASKS = {"unzip": unzip, "delete_path": delete_path, "download": download}
MAX_BYTES = 1 << 20
MAX_MEMBERS = 20
# Above the deepest tree extracted here (DEPTH); names within the bound
# that the member limit sets on the central directory.
MAX_FOLDERS = 2000
MAX_NAME_BYTES = 1 << 16
LOOPBACK = tuple(ipaddress.ip_network(n) for n in LOOPBACK_NETWORKS.split(","))


@pytest.fixture
def no_hang():
    """Fails a test that blocks (on a FIFO, say) instead of letting it hang the run."""
    def hung(signum, frame):
        raise TimeoutError("the task blocked for 20 seconds")
    previous = signal.signal(signal.SIGALRM, hung)
    signal.alarm(20)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def http():
    with LocalHTTPServer() as server:
        yield server


@pytest.fixture
def storage(tmp_path):
    """A root with a few files, links inside and out, and a folder outside it."""
    root = tmp_path / "storage"
    outside = tmp_path / "outside"
    root.mkdir(exist_ok=True)  # a mount point already, for small_storage
    outside.mkdir()
    (outside / "secret.txt").write_text("outside")
    write_zip(outside / "far.zip", [member("x.txt", b"x")])
    (root / "keep.txt").write_text("keep")
    (root / "docs").mkdir()
    (root / "docs" / "a.txt").write_text("a")
    write_zip(root / "ok.zip", [member("one.txt", b"1"), member("sub/two.txt", b"2")])
    os.symlink(outside, root / "outside")
    os.symlink(outside / "secret.txt", root / "secret-link")
    os.symlink(root / "docs", root / "docs-link")
    os.symlink(root, root / "root-link")
    with override_settings(
        QUOP_STORAGE_ROOT=str(root),
        QUOP_UNZIP_MAX_BYTES=MAX_BYTES,
        QUOP_UNZIP_MAX_MEMBERS=MAX_MEMBERS,
        QUOP_DOWNLOAD_MAX_BYTES=MAX_BYTES,
        QUOP_DOWNLOAD_TIMEOUT=1.5,
        QUOP_DOWNLOAD_DEADLINE=20,
        QUOP_DOWNLOAD_ALLOWED_NETWORKS=LOOPBACK,
        QUOP_UNZIP_MAX_LZMA_DICTIONARY=MAX_BYTES // 4,
        QUOP_UNZIP_MAX_FOLDERS=MAX_FOLDERS,
        QUOP_UNZIP_MAX_NAME_BYTES=MAX_NAME_BYTES,
    ):
        yield root


def archive(name, *members):
    """A case's preparation: the archive `name` in the root."""
    return lambda root: write_zip(root / name, list(members))


def understated(name, *members):
    def prepare(root):
        understate_sizes(write_zip(root / name, list(members)), 100)
    return prepare


def then(prepare, change, *args):
    """A preparation followed by `change(path of the archive, *args)`."""
    def prepared(root):
        change(prepare(root), *args)
    return prepared


def link(name, target):
    return lambda root: os.symlink(target, root / name)


def fifo(name):
    return lambda root: os.mkfifo(root / name)


def unix_socket(name):
    def prepare(root):
        # Bound by a relative name: a socket's path is limited to 107 bytes.
        here = os.getcwd()
        os.chdir(root)
        try:
            with socket.socket(socket.AF_UNIX) as bound:
                bound.bind(name)
        finally:
            os.chdir(here)
    return prepare


def long_name(prefix, size):
    """A member name of `size` bytes in all, in parts short enough for any filesystem."""
    parts, left = [], size - len(prefix)
    while left > 251:
        parts.append("n" * 250)
        left -= 251
    return prefix + "/".join(parts + ["n" * left])


BZIP2, LZMA = zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA
ZEROS = bytes(MAX_BYTES // 2)


# (id, preparation, task, arguments, error, words of the message). In the
# arguments {http} is the local server and {outside} the folder beside the root.
HOSTILE = [
    # unzip: the members
    ("member-parent", archive("evil.zip", member("fine.txt", b"ok"), member("../evil.txt", b"x")),
     "unzip", ["evil.zip"], ArchiveRefused, "leads outside the destination"),
    ("member-nested-parent", archive("evil.zip", member("a/../../evil.txt", b"x")),
     "unzip", ["evil.zip"], ArchiveRefused, "leads outside the destination"),
    ("member-backslash-parent", archive("evil.zip", member("..\\evil.txt", b"x")),
     "unzip", ["evil.zip"], ArchiveRefused, "leads outside the destination"),
    ("member-absolute", archive("evil.zip", member("/tmp/evil.txt", b"x")),
     "unzip", ["evil.zip"], ArchiveRefused, "absolute path"),
    ("member-drive", archive("evil.zip", member("C:/evil.txt", b"x")),
     "unzip", ["evil.zip"], ArchiveRefused, "absolute path"),
    ("member-symlink", archive("evil.zip", member("fine.txt", b"ok"),
                               member("link", b"/etc/passwd", stat.S_IFLNK | 0o777)),
     "unzip", ["evil.zip"], ArchiveRefused, "is a symbolic link"),
    ("member-fifo", archive("evil.zip", member("pipe", b"", stat.S_IFIFO | 0o644)),
     "unzip", ["evil.zip"], ArchiveRefused, "is a special file"),
    ("bomb-declared", archive("bomb.zip", member("zeros.bin", bytes(2 * MAX_BYTES))),
     "unzip", ["bomb.zip"], ArchiveRefused, "declares 2097152 bytes uncompressed, more than QUOP_UNZIP_MAX_BYTES"),
    ("bomb-understated", understated("bomb.zip", member("a.bin", bytes(1000)), member("zeros.bin", bytes(2 * MAX_BYTES))),
     "unzip", ["bomb.zip"], ArchiveRefused, "cannot be read"),
    ("too-many-members", archive("many.zip", *[member(f"{i}.txt") for i in range(MAX_MEMBERS + 1)]),
     "unzip", ["many.zip"], ArchiveRefused, "has 21 members, more than QUOP_UNZIP_MAX_MEMBERS=20"),
    ("duplicate-member", archive("dup.zip", member("a.txt", b"1"), member("./a.txt", b"2")),
     "unzip", ["dup.zip"], ArchiveRefused, "holds 'a.txt' twice"),
    ("file-and-folder", archive("clash.zip", member("a", b"1"), member("a/b", b"2")),
     "unzip", ["clash.zip"], ArchiveRefused, "holds 'a' both as a file and as a folder"),
    ("file-and-folder-member", archive("clash.zip", member("a/"), member("b"), member("a", b"1")),
     "unzip", ["clash.zip"], ArchiveRefused, "holds 'a' both as a file and as a folder"),
    ("file-below-a-file-deep", archive("clash.zip", member("x/a", b"1"), member("x/a-b", b"2"),
                                       member("x/a/b/c", b"3")),
     "unzip", ["clash.zip"], ArchiveRefused, "holds 'x/a' both as a file and as a folder"),
    ("duplicate-member-apart", archive("dup.zip", member("a/b.txt", b"1"), member("a/c.txt"),
                                       member("a\\b.txt", b"2")),
     "unzip", ["dup.zip"], ArchiveRefused, "holds 'a/b.txt' twice"),
    # unzip: members that lie about their size inflate by bounded chunks and stop at the lie
    ("bomb-understated-bzip2", understated("bomb.zip", member("zeros.bin", bytes(2 * MAX_BYTES), method=BZIP2)),
     "unzip", ["bomb.zip"], ArchiveRefused, "inflates past the 20971 bytes it declares"),
    ("bomb-understated-lzma", understated("bomb.zip", member("zeros.bin", bytes(2 * MAX_BYTES), method=LZMA)),
     "unzip", ["bomb.zip"], ArchiveRefused, "inflates past the 20971 bytes it declares"),
    ("lzma-huge-dictionary", then(archive("dict.zip", member("zeros.bin", ZEROS, method=LZMA)),
                                  set_lzma_dictionary, "zeros.bin", 0xFFFFFFFF),
     "unzip", ["dict.zip"], ArchiveRefused, "asks for an LZMA dictionary of 524288 bytes, more than "
     "QUOP_UNZIP_MAX_LZMA_DICTIONARY=262144"),
    ("damaged-deflate", then(archive("bad.zip", member("a.bin", os.urandom(5000))), damage_member, "a.bin"),
     "unzip", ["bad.zip"], ArchiveRefused, "member 'a.bin' of 'bad.zip' cannot be read"),
    ("damaged-bzip2", then(archive("bad.zip", member("a.bin", os.urandom(5000), method=BZIP2)),
                           damage_member, "a.bin"),
     "unzip", ["bad.zip"], ArchiveRefused, "member 'a.bin' of 'bad.zip' cannot be read"),
    ("damaged-lzma", then(archive("bad.zip", member("a.bin", os.urandom(5000), method=LZMA)),
                          damage_member, "a.bin"),
     "unzip", ["bad.zip"], ArchiveRefused, "member 'a.bin' of 'bad.zip' cannot be read"),
    ("damaged-lzma-properties", then(archive("bad.zip", member("a.bin", b"abc" * 100, method=LZMA)),
                                     damage_member, "a.bin", 4, 1),
     "unzip", ["bad.zip"], ArchiveRefused, "LZMA properties are not valid"),
    ("unsupported-method", then(archive("odd.zip", member("a.txt", b"abc")), set_method, "a.txt", 9),
     "unzip", ["odd.zip"], ArchiveRefused, "method 9, which is not supported"),
    # unzip: members whose records overlap, so that the same bytes inflate more than once
    ("members-share-data", then(archive("shared.zip", *[member(f"{i}.bin", bytes(1000)) for i in range(3)]),
                                share_data, "0.bin", "1.bin", "2.bin"),
     "unzip", ["shared.zip"], ArchiveRefused, "shares its data with member"),
    ("member-data-over-the-next", then(archive("over.zip", member("a.bin", b"a" * 500), member("b.bin", b"b")),
                                       stretch_data, "a.bin", 10),
     "unzip", ["over.zip"], ArchiveRefused, "member 'a.bin' of 'over.zip' shares its data with member 'b.bin'"),
    ("member-data-into-the-directory", then(archive("over.zip", member("a.bin", b"a"), member("b.bin", b"b")),
                                            stretch_data, "b.bin", 10),
     "unzip", ["over.zip"], ArchiveRefused, "member 'b.bin' of 'over.zip' runs into the central directory"),
    # unzip: the archive's own records, checked before its directory is read
    ("count-in-end-record", then(archive("many.zip", member("a.txt", b"1")), patch_end_record, MAX_MEMBERS + 1),
     "unzip", ["many.zip"], ArchiveRefused, "has 21 members, more than QUOP_UNZIP_MAX_MEMBERS=20"),
    ("directory-larger-than-its-count", then(archive("long.zip", *[member(f"{i:0>900}.txt") for i in 
                                                                  range(MAX_MEMBERS + 80)]),
                                             patch_end_record, 1),
     "unzip", ["long.zip"], ArchiveRefused, "has a central directory of"),
    ("directory-offset-past-itself", then(archive("off.zip", member("a.txt", b"1")), patch_end_record, None, 1 << 20),
     "unzip", ["off.zip"], ArchiveRefused, "past its own end record"),
    ("spans-disks", then(archive("disks.zip", member("a.txt", b"1")), span_disks),
     "unzip", ["disks.zip"], ArchiveRefused, "span multiple disks are not supported"),
    # unzip: names
    ("member-empty-name", archive("empty.zip", member("", b"x")),
     "unzip", ["empty.zip"], ArchiveRefused, "member '' of 'empty.zip' has an empty name"),
    ("member-name-not-utf8", then(archive("utf.zip", member("a\u00e9.txt", b"x")),
                                  replace_name_bytes, b"a\xc3\xa9", b"a\xff\xfe"),
     "unzip", ["utf.zip"], ArchiveRefused, "marked UTF-8 but is not"),
    ("member-name-too-long", archive("long.zip", member("d/" + "n" * 300, b"x")),
     "unzip", ["long.zip"], ArchiveRefused, "has a name part of 300 bytes, longer than the 255"),
    # unzip: what the members would make, counted before anything is written
    ("folders-past-the-limit", archive("deep.zip", *[member(f"{i}/" + "a/" * 1400 + "x") for i in range(3)]),
     "unzip", ["deep.zip"], ArchiveRefused, "makes more than QUOP_UNZIP_MAX_FOLDERS=2000 folders"),
    ("name-bytes-past-the-limit", archive("names.zip", *[member(long_name(f"{i:02}/", 3300)) for i in range(20)]),
     "unzip", ["names.zip"], ArchiveRefused,
     "has 66000 bytes of member names, more than QUOP_UNZIP_MAX_NAME_BYTES=65536"),
    # unzip: what the archive's path names
    ("archive-link-loop", link("loop.zip", "loop.zip"), "unzip", ["loop.zip"], PathRefused, "a loop of them"),
    ("archive-link-cycle", lambda root: (link("a.zip", "b.zip")(root), link("b.zip", "a.zip")(root)),
     "unzip", ["a.zip"], PathRefused, "a loop of them"),
    ("archive-fifo", fifo("pipe.zip"), "unzip", ["pipe.zip"], ArchiveRefused, "is not a regular file"),
    ("archive-fifo-through-link", lambda root: (fifo("pipe")(root), link("pipe.zip", "pipe")(root)),
     "unzip", ["pipe.zip"], ArchiveRefused, "is not a regular file"),
    ("archive-socket", unix_socket("socket.zip"), "unzip", ["socket.zip"], ArchiveRefused, "is not a regular file"),
    ("not-a-zip", None, "unzip", ["keep.txt"], ArchiveRefused, "not a readable zip archive"),
    ("archive-is-folder", None, "unzip", ["docs", "unpacked"], ArchiveRefused, "is a folder"),
    ("archive-missing", None, "unzip", ["nothing.zip"], FileNotFoundError, "no archive 'nothing.zip'"),
    ("archive-without-suffix", None, "unzip", ["docs/a"], ArchiveRefused, "no suffix"),
    # unzip: the paths
    ("archive-parent", None, "unzip", ["../outside/far.zip"], PathRefused,
     "the archive '../outside/far.zip' leads outside the storage root"),
    ("archive-absolute", None, "unzip", ["{outside}/far.zip"], PathRefused, "is absolute"),
    ("archive-through-link", None, "unzip", ["outside/far.zip", "far"], PathRefused, "leads outside"),
    ("destination-parent", None, "unzip", ["ok.zip", "../unpacked"], PathRefused, "leads outside"),
    ("destination-through-link", None, "unzip", ["ok.zip", "outside/unpacked"], PathRefused, "leads outside"),
    ("destination-root", None, "unzip", ["ok.zip", "."], PathRefused, "the storage root itself"),
    ("destination-root-link", None, "unzip", ["ok.zip", "root-link"], PathRefused, "the storage root itself"),
    ("destination-exists", None, "unzip", ["ok.zip", "docs"], DestinationExists, "'docs' already exists"),
    ("destination-is-link", None, "unzip", ["ok.zip", "docs-link"], DestinationExists, "already exists"),
    ("destination-not-text", None, "unzip", ["ok.zip", 7], PathRefused, "given as text, not int"),
    ("destination-name-too-long", None, "unzip", ["ok.zip", "new/" + "n" * 256], PathRefused,
     "has a part of 256 bytes, longer than the 255 the filesystem allows"),
    # delete_path
    ("delete-root", None, "delete_path", ["."], PathRefused, "the storage root itself"),
    ("delete-root-slash", None, "delete_path", ["docs/../"], PathRefused, "the storage root itself"),
    ("delete-root-link", None, "delete_path", ["root-link"], PathRefused, "the storage root itself"),
    ("delete-empty", None, "delete_path", [""], PathRefused, "not a usable path"),
    ("delete-parent", None, "delete_path", [".."], PathRefused, "leads outside"),
    ("delete-deep-parent", None, "delete_path", ["docs/../../outside"], PathRefused, "leads outside"),
    ("delete-absolute", None, "delete_path", ["{outside}/secret.txt"], PathRefused, "is absolute"),
    ("delete-link-outward", None, "delete_path", ["outside"], PathRefused, "leads outside"),
    ("delete-through-link", None, "delete_path", ["outside/secret.txt"], PathRefused, "leads outside"),
    # download: the URLs
    ("url-file", None, "download", ["file:///etc/passwd", "got"], DownloadRefused, "not http or https"),
    ("url-ftp", None, "download", ["ftp://127.0.0.1/x", "got"], DownloadRefused, "not http or https"),
    ("url-no-host", None, "download", ["http:///x", "got"], DownloadRefused, "names no host"),
    ("redirect-file", None, "download", ["{http}/redirect?to=file:///etc/passwd", "got"],
     DownloadRefused, "'file:///etc/passwd' (redirected from"),
    ("redirect-ftp", None, "download", ["{http}/redirect?to=ftp://127.0.0.1/x", "got"],
     DownloadRefused, "not http or https"),
    ("oversized-declared", None, "download", ["{http}/declared/2097152", "new/big.bin"],
     DownloadFailed, "is 2097152 bytes, more than QUOP_DOWNLOAD_MAX_BYTES"),
    ("oversized-stream", None, "download", ["{http}/stream/2097152", "new/big.bin"],
     DownloadFailed, "sends more than QUOP_DOWNLOAD_MAX_BYTES=1048576"),
    ("stalled", None, "download", ["{http}/stall", "new/deep/slow.bin"],
     DownloadFailed, "no data from"),
    ("stalled-replacing", None, "download", ["{http}/stall", "keep.txt"], DownloadFailed, "no data from"),
    ("cut-short", None, "download", ["{http}/declared/1000", "short.bin"], DownloadFailed, "after 10 of the 1000 bytes it announced"),
    ("not-found", None, "download", ["{http}/status/404", "missing.bin"], DownloadFailed, "answered 404"),
    ("refused-connection", None, "download", ["http://127.0.0.1:{closed_port}/x", "x.bin"],
     DownloadFailed, "cannot fetch"),
    # download: the destination
    ("download-parent", None, "download", ["{http}/file/hello", "../got.bin"], PathRefused, "leads outside"),
    ("download-through-link", None, "download", ["{http}/file/hello", "outside/got.bin"], PathRefused, "leads outside"),
    ("download-onto-link-outward", None, "download", ["{http}/file/hello", "secret-link"],
     PathRefused, "leads outside"),
    ("download-root", None, "download", ["{http}/file/hello", "."], PathRefused, "the storage root itself"),
    ("download-name-too-long", None, "download", ["{http}/file/hello", "n" * 256], PathRefused,
     "has a part of 256 bytes"),
    ("delete-name-too-long", None, "delete_path", ["docs/" + "n" * 256], PathRefused, "has a part of 256 bytes"),
    ("download-folder", None, "download", ["{http}/file/hello", "docs"], IsADirectoryError, "is a folder"),
]


@pytest.mark.parametrize(
    "prepare, task, arguments, error, words",
    [pytest.param(*case[1:], id=case[0]) for case in HOSTILE],
)
def test_hostile_input_is_refused_and_changes_nothing(storage, http, no_hang, prepare, task, arguments, error,
                                                      words):
    http.serve("hello", b"hello")
    if prepare:
        prepare(storage)
    places = {"http": http.url("").rstrip("/"), "outside": storage.parent / "outside",
              "closed_port": free_port()}
    arguments = [a.format(**places) if isinstance(a, str) else a for a in arguments]
    before = snapshot(storage.parent)

    with pytest.raises(error) as raised:
        TASKS[task](*arguments)

    assert words in str(raised.value)
    # Messages name the input, never the worker's own folders.
    assert str(storage) not in str(raised.value)
    assert snapshot(storage.parent) == before


@pytest.mark.parametrize("error", [
    errors.PathRefused, errors.DestinationExists, errors.ArchiveRefused,
    errors.DownloadRefused, errors.DownloadFailed, errors.StorageChanged, errors.StorageUnwritable,
    errors.TaskTimedOut, errors.TaskAbandoned,
])
def test_errors_survive_the_json_result_backend(error):
    backend = Celery("roundtrip", set_as_current=False).backend
    stored = json.loads(json.dumps(backend.prepare_exception(error("what to change"), "json")))
    rebuilt = backend.exception_to_python(stored)
    assert type(rebuilt) is error
    assert str(rebuilt) == "what to change"


# What the worker's machine runs out of: disk space, a writable root, open
# files. Each says so in one line, naming the root by its setting and the
# task's input, never a path of the worker's own, and leaves nothing behind.

SMALL = 256 << 10


def mount(*arguments):
    return subprocess.run(["mount", *arguments], capture_output=True, text=True)


@pytest.fixture
def small_storage(tmp_path, request):
    """The storage fixture on a tmpfs of SMALL bytes of its own (mounting needs root)."""
    root = tmp_path / "storage"
    root.mkdir()
    mounted = mount("-t", "tmpfs", "-o", f"size={SMALL}", "tmpfs", str(root))
    if mounted.returncode:
        pytest.skip(f"a small filesystem needs a tmpfs mount: {mounted.stderr.strip()}")
    try:
        yield request.getfixturevalue("storage")
    finally:
        subprocess.run(["umount", "--lazy", str(root)], check=True)


def read_only(root):
    remounted = mount("-o", "remount,ro", str(root))
    assert remounted.returncode == 0, remounted.stderr


def full(root):
    """Fill the root's filesystem to its last block."""
    with open(root / "filler", "wb", buffering=0) as filler:
        with pytest.raises(OSError, match="No space left"):
            while filler.write(bytes(4096)):
                pass


@pytest.fixture
def file_size_limit():
    """A soft limit of 100 KB on the files this process writes (its SIGXFSZ is ignored)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, hard))
    yield
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


# (id, the filesystem's state, task, arguments, words of the message)
EXHAUSTED = [
    ("full-unzip", full, "unzip", ["big.zip"], "has no space left on its device while unzipping 'big.zip'"),
    ("full-unzip-small-file", full, "unzip", ["ok.zip", "deep/er"], "has no space left"),
    ("full-download", full, "download", ["{http}/stream/200000", "new/got.bin"],
     "has no space left on its device while downloading into 'new/got.bin'; free some space there"),
    ("full-download-replacing", full, "download", ["{http}/stream/200000", "keep.txt"], "has no space left"),
    ("read-only-unzip", read_only, "unzip", ["ok.zip"], "is on a read-only filesystem while unzipping 'ok.zip'"),
    ("read-only-download", read_only, "download", ["{http}/file/hello", "docs/got.txt"],
     "is on a read-only filesystem while downloading into 'docs/got.txt'; mount it writable"),
    ("read-only-delete", read_only, "delete_path", ["docs"], "is on a read-only filesystem while deleting 'docs'"),
]


@pytest.mark.parametrize("state, task, arguments, words",
                         [pytest.param(*case[1:], id=case[0]) for case in EXHAUSTED])
def test_a_full_or_read_only_root_says_so_and_leaves_nothing(small_storage, http, state, task, arguments, words):
    storage = small_storage
    http.serve("hello", b"hello")
    write_zip(storage / "big.zip", [member("zeros.bin", bytes(MAX_BYTES))])
    state(storage)
    arguments = [a.format(http=http.url("").rstrip("/")) for a in arguments]
    before = snapshot(storage.parent)

    with pytest.raises(StorageUnwritable) as raised:
        TASKS[task](*arguments)

    message = str(raised.value)
    assert message.startswith("the storage root (QUOP_STORAGE_ROOT) ") and words in message
    assert str(storage) not in message and ".unzip-" not in message and ".part" not in message
    assert snapshot(storage.parent) == before


@pytest.mark.parametrize("task, arguments", [
    ("unzip", ["big.zip"]),
    ("download", ["{http}/stream/200000", "got.bin"]),
])
def test_a_file_past_the_workers_file_size_limit_says_so_and_leaves_nothing(storage, http, file_size_limit,
                                                                            task, arguments):
    write_zip(storage / "big.zip", [member("zeros.bin", bytes(MAX_BYTES))])
    arguments = [a.format(http=http.url("").rstrip("/")) for a in arguments]
    before = snapshot(storage.parent)

    with pytest.raises(StorageUnwritable, match=r"cannot take a file that large \(the worker's file-size limit"):
        TASKS[task](*arguments)
    assert snapshot(storage.parent) == before


def free_descriptors_limit(free):
    """The open-file limit that leaves this process `free` descriptors."""
    used = {int(name) for name in os.listdir("/proc/self/fd")}
    limit = 0
    while free:
        free -= limit not in used
        limit += 1
    return limit


@pytest.fixture
def descriptors():
    """leave(free) sets the open-file limit to leave `free` descriptors; the limit is restored after."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

    def leave(free):
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft if free is None else free_descriptors_limit(free), hard))
    yield leave
    leave(None)


# Far more missing folders than free descriptors.
FREE = 40
DEEP = "/".join(["d"] * 4 * FREE)


@pytest.mark.parametrize("task, arguments, made", [
    ("unzip", ["ok.zip", DEEP + "/ok"], DEEP + "/ok/sub/two.txt"),
    ("download", ["{http}/file/hello", DEEP + "/hello.txt"], DEEP + "/hello.txt"),
])
def test_a_destination_deeper_than_the_free_descriptors_is_made(storage, http, descriptors, task, arguments, made):
    http.serve("hello", b"hello")
    arguments = [a.format(http=http.url("").rstrip("/")) for a in arguments]
    descriptors(FREE)

    TASKS[task](*arguments)
    assert (storage / made).is_file()


@pytest.mark.parametrize("destination", [
    DEEP + "/short.bin",
    "new/a/../b/short.bin",
    "new/../root-link/made/../also/short.bin",
    "docs-link/" + DEEP + "/short.bin",
])
def test_a_failing_download_removes_the_folders_it_made_however_its_path_went(storage, http, descriptors,
                                                                             destination):
    before = snapshot(storage.parent)
    descriptors(FREE)

    with pytest.raises(DownloadFailed, match="after 10 of the 1000 bytes"):
        download(http.url("declared/1000"), destination)
    assert snapshot(storage.parent) == before


SHORT_OF_DESCRIPTORS = pytest.mark.parametrize("task, arguments, doing", [
    ("unzip", ["ok.zip"], "unzipping 'ok.zip'"),
    ("download", ["{http}/file/hello", "new/deep/hello.txt"], "downloading into 'new/deep/hello.txt'"),
])


def ran_out_of_descriptors(doing):
    return re.compile(r"OSError: the worker ran out of open files \(its limit is \d+\) while "
                      + re.escape(doing) + r"; raise its limit \(ulimit -n\) or run fewer tasks at once")


@SHORT_OF_DESCRIPTORS
def test_short_of_descriptors_at_any_step_a_task_says_so_and_leaves_nothing(storage, http, descriptors,
                                                                            task, arguments, doing):
    http.serve("hello", b"hello")
    arguments = [a.format(http=http.url("").rstrip("/")) for a in arguments]
    before = snapshot(storage.parent)
    outcomes = []
    for free in range(20):
        descriptors(free)
        try:
            TASKS[task](*arguments)
        except Exception as error:
            outcomes.append(f"{type(error).__name__}: {error}")
            descriptors(None)
            assert snapshot(storage.parent) == before, outcomes
        else:
            outcomes.append("done")
            break
        finally:
            descriptors(None)
    # The archive's own opening among them: never "not a regular file".
    assert outcomes[-1] == "done" and len(outcomes) > 3, outcomes
    said = ran_out_of_descriptors(doing)
    assert [outcome for outcome in outcomes[:-1] if not said.fullmatch(outcome)] == []


FIRST_CALL_SHORT = """
import json, resource, sys
from quop import celery_app
from quop.files import tasks
from quop.folders import prepare_working_folders

task, arguments = sys.argv[1], json.loads(sys.argv[2])
# A process that has run no task yet, ready otherwise: settings read, folders made, application finalized.
prepare_working_folders()
celery_app.finalize()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (0, hard))  # no descriptor left to open
try:
    getattr(tasks, task)(*arguments)
except Exception as error:
    outcome = f"{type(error).__name__}: {error}"
else:
    outcome = "done"
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
print(outcome)
"""


@SHORT_OF_DESCRIPTORS
def test_the_first_task_of_a_fresh_process_short_of_descriptors_says_so_and_leaves_nothing(
        storage, http, tmp_path_factory, task, arguments, doing):
    # Its process has made no result store yet (an earlier task's in this one would hide the fault).
    http.serve("hello", b"hello")
    arguments = [a.format(http=http.url("").rstrip("/")) for a in arguments]
    before = snapshot(storage.parent)
    child = subprocess.run(
        [sys.executable, "-c", FIRST_CALL_SHORT, task, json.dumps(arguments)], capture_output=True, text=True,
        cwd=ROOT, env=project_env(tmp_path_factory.mktemp("var"), QUOP_STORAGE_ROOT=storage), timeout=60)
    assert ran_out_of_descriptors(doing).fullmatch(child.stdout.strip()), (child.stdout, child.stderr)
    assert snapshot(storage.parent) == before


UNREADABLE = """
import sys
from django.conf import settings
settings.configure(INSTALLED_APPS=[], QUOP_STORAGE_ROOT=sys.argv[1], OWNERS_FOLDER=sys.argv[1] + ".owners",
                   QUOP_UNZIP_MAX_BYTES=1 << 20,
                   QUOP_UNZIP_MAX_MEMBERS=20, QUOP_UNZIP_MAX_LZMA_DICTIONARY=1 << 18,
                   QUOP_UNZIP_MAX_FOLDERS=100, QUOP_UNZIP_MAX_NAME_BYTES=1 << 16)
from quop.files.tasks import unzip
try:
    unzip("ok.zip")
except Exception as error:
    print(type(error).__name__, error)
"""


def test_an_archive_the_worker_may_not_read_says_so(storage):
    os.chmod(storage / "ok.zip", 0)
    # Root, without the capabilities that let it read anything, reads as any other user.
    unprivileged = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"] if os.geteuid() == 0 else []
    child = subprocess.run(
        [*unprivileged, sys.executable, "-c", UNREADABLE, str(storage)],
        capture_output=True, text=True, cwd=ROOT, env={**os.environ, "PYTHONPATH": str(ROOT)}, timeout=60)
    assert child.stdout.strip() == (
        "PermissionError the worker may not read the archive 'ok.zip' (Permission denied); "
        "let the worker's user read it"), child.stderr


def test_unzip_returns_the_extracted_files_sorted_and_relative_to_the_root(storage):
    write_zip(storage / "packs" / "photos.zip", [
        member("b.txt", b"bee"),
        member("a/"),
        member("a/c.txt", b"sea"),
        member("./d.txt", b"dee"),
        member("x\\y.txt", b"why"),
        member("empty/"),
    ])

    assert unzip("packs/photos.zip") == [
        "packs/photos/a/c.txt", "packs/photos/b.txt", "packs/photos/d.txt", "packs/photos/x/y.txt",
    ]
    out = storage / "packs" / "photos"
    assert (out / "a" / "c.txt").read_bytes() == b"sea"
    assert (out / "x" / "y.txt").read_bytes() == b"why"
    assert (out / "empty").is_dir()
    assert not [name for name in os.listdir(storage) if name.startswith(".unzip-")]


def test_unzip_creates_the_folders_above_a_named_destination(storage):
    assert unzip("ok.zip", "out/deep/here") == ["out/deep/here/one.txt", "out/deep/here/sub/two.txt"]
    assert (storage / "out" / "deep" / "here" / "sub" / "two.txt").read_bytes() == b"2"


@pytest.mark.parametrize("members", [
    pytest.param([member("full.bin", bytes(MAX_BYTES))], id="exactly-the-byte-limit"),
    pytest.param([member(f"{i}.txt", b"x") for i in range(MAX_MEMBERS)], id="exactly-the-member-limit"),
    # Folders shared by several members count once.
    pytest.param([member("/".join(["d"] * MAX_FOLDERS) + "/x"), member("/".join(["d"] * MAX_FOLDERS) + "/y")],
                 id="exactly-the-folder-limit"),
    pytest.param([member(long_name(f"{i:02}/", MAX_NAME_BYTES // 16)) for i in range(16)],
                 id="exactly-the-name-byte-limit"),
])
def test_unzip_accepts_an_archive_at_the_limits(storage, members):
    write_zip(storage / "edge.zip", members)
    try:
        assert len(unzip("edge.zip")) == len(members)
    finally:
        # Folders 2000 deep are past what shutil.rmtree (pytest's clean-up) recurses through on 3.8 to 3.12.
        subprocess.run(["rm", "-rf", str(storage / "edge")], check=True)


@pytest.mark.parametrize("path, removed, gone, kept", [
    ("keep.txt", True, ["keep.txt"], ["docs/a.txt"]),
    ("docs", True, ["docs"], ["keep.txt", "docs-link"]),
    ("docs/", True, ["docs"], ["keep.txt"]),
    # A link is removed as a link: what it points to stays.
    ("docs-link", True, ["docs-link"], ["docs/a.txt"]),
    ("nothing-here", False, [], ["keep.txt", "docs/a.txt"]),
])
def test_delete_path(storage, path, removed, gone, kept):
    assert delete_path(path) is removed
    assert [name for name in gone if os.path.lexists(storage / name)] == []
    assert [name for name in kept if not os.path.lexists(storage / name)] == []


def test_delete_path_removes_a_whole_tree_without_following_its_links(storage):
    tree = storage / "tree" / "deep"
    tree.mkdir(parents=True)
    (tree / "f.txt").write_text("f")
    os.symlink(storage.parent / "outside", tree / "out")
    before_outside = snapshot(storage.parent / "outside")

    assert delete_path("tree") is True

    assert not (storage / "tree").exists()
    assert snapshot(storage.parent / "outside") == before_outside


@pytest.mark.parametrize("route, destination", [
    ("file/hello", "got/hello.txt"),
    ("redirect?to=/file/hello", "hello.txt"),
    ("stream/70000", "streamed.bin"),
    ("file/hello", "keep.txt"),
])
def test_download_writes_the_file_and_reports_its_size_and_digest(storage, http, route, destination):
    http.serve("hello", b"hello, world")
    body = b"hello, world" if route != "stream/70000" else b"s" * 70000

    assert download(http.url(route), destination) == {
        "path": destination, "bytes": len(body), "sha256": hashlib.sha256(body).hexdigest(),
    }
    assert (storage / destination).read_bytes() == body
    assert not [p for p in storage.rglob("*.part")]


@pytest.fixture
def umask():
    mask = os.umask(0o027)
    yield 0o027
    os.umask(mask)


def test_what_the_tasks_create_has_the_usual_permissions_not_private_ones(storage, http, umask):
    http.serve("hello", b"hello")
    unzip("ok.zip")
    download(http.url("file/hello"), "hello.txt")

    assert stat.S_IMODE(os.stat(storage / "ok").st_mode) == 0o777 & ~umask
    assert stat.S_IMODE(os.stat(storage / "ok" / "one.txt").st_mode) == 0o666 & ~umask
    assert stat.S_IMODE(os.stat(storage / "hello.txt").st_mode) == 0o666 & ~umask


@pytest.mark.parametrize("method", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, BZIP2, LZMA])
def test_unzip_reads_every_supported_method(storage, method):
    body = os.urandom(50_000) + bytes(150_000)
    write_zip(storage / "m.zip", [member("a/b.bin", body, method=method), member("c.txt", b"", method=method)])

    assert unzip("m.zip") == ["m/a/b.bin", "m/c.txt"]
    assert (storage / "m" / "a" / "b.bin").read_bytes() == body
    assert (storage / "m" / "c.txt").read_bytes() == b""


def test_an_lzma_dictionary_larger_than_the_member_is_not_held_against_it(storage):
    # The dictionary never needs to exceed the output, so a huge one on a
    # small member decodes within the limit.
    write_zip(storage / "dict.zip", [member("small.bin", b"abc" * 1000, method=LZMA)])
    set_lzma_dictionary(storage / "dict.zip", "small.bin", 0xFFFFFFFF)

    assert unzip("dict.zip") == ["dict/small.bin"]
    assert (storage / "dict" / "small.bin").read_bytes() == b"abc" * 1000


DEPTH = 1900


def test_trees_deeper_than_any_path_extract_and_delete(storage):
    deep = "/".join(["d"] * DEPTH) + "/leaf.txt"
    write_zip(storage / "deep.zip", [member(deep, b"leaf"), member("top.txt", b"top")])

    assert unzip("deep.zip") == ["deep/" + deep, "deep/top.txt"]
    assert delete_path("deep") is True
    assert not (storage / "deep").exists()


def test_a_failing_extraction_of_a_deep_tree_leaves_no_staging_behind(storage):
    deep = "/".join(["d"] * DEPTH) + "/leaf.txt"
    write_zip(storage / "deep.zip", [member(deep, b"leaf"), member("bad.bin", os.urandom(5000), method=BZIP2)])
    damage_member(storage / "deep.zip", "bad.bin")
    before = snapshot(storage)

    with pytest.raises(ArchiveRefused, match="'bad.bin' of 'deep.zip' cannot be read"):
        unzip("deep.zip")
    assert snapshot(storage) == before


def test_a_legal_long_destination_gets_a_part_file_within_the_name_limit(storage, http):
    http.serve("hello", b"hello")
    name = "n" * 240

    assert download(http.url("file/hello"), f"long/{name}")["path"] == f"long/{name}"
    assert sorted(os.listdir(storage / "long")) == [name]


def test_delete_path_reports_nothing_there_for_a_missing_or_file_parent(storage):
    assert delete_path("nowhere/x") is False
    assert delete_path("keep.txt/x") is False
    assert (storage / "keep.txt").exists()


@pytest.mark.parametrize("threaded", [False, True], ids=["one-thread", "threads"])
def test_unzip_counts_its_progress_in_bytes_written_against_the_declared_total(storage, monkeypatch, request,
                                                                               threaded):
    if threaded:
        request.getfixturevalue("threads")
    seen = []

    class Recording:
        def __init__(self, total):
            seen.append(["total", total])

        def add(self, count):
            # Only the task's own thread may report to the result backend.
            assert threading.current_thread() is threading.main_thread()
            seen.append(["add", count])

    monkeypatch.setattr(archives, "Progress", Recording)
    large = 3 * inflaters.STREAM_CHUNK + 1
    write_zip(storage / "p.zip", [member("a.bin", bytes(large)), member("b/"), member("c.bin", b"c" * 10)])

    unzip("p.zip")
    assert seen[0] == ["total", large + 10]
    assert sum(count for kind, count in seen[1:]) == large + 10
    if not threaded:
        # Reported as it inflates, a chunk at a time.
        assert len(seen) >= 1 + 4 + 1
        assert max(count for kind, count in seen[1:]) <= inflaters.STREAM_CHUNK


@pytest.mark.parametrize("method", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, BZIP2, LZMA])
def test_randomly_damaged_archives_extract_or_are_refused_and_leave_nothing(storage, method):
    write_zip(storage / "base.zip", [member("a/b.txt", bytes(range(256)) * 4 + bytes(3000), method=method),
                                     member("c/"), member("d.txt", b"hello" * 100, method=method)])
    base = (storage / "base.zip").read_bytes()
    rng = random.Random(method)
    for i in range(150):
        data = bytearray(base)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(data))
            if rng.random() < 0.8:
                data[at] = rng.randrange(256)
            else:
                del data[at:at + rng.randint(1, 40)]
        (storage / "hurt.zip").write_bytes(bytes(data))
        before = snapshot(storage)
        try:
            unzip("hurt.zip", "out")
        except ArchiveRefused:
            assert snapshot(storage) == before
        else:
            delete_path("out")


# The inflaters and the threads. With the `threads` fixture every member of
# an archive of two files or more goes to the threads; `inflater` is ISA-L's,
# then zlib's.

@pytest.fixture(params=["isal", "zlib"])
def inflater(request, monkeypatch):
    if request.param == "isal" and inflaters.isal_zlib is None:
        pytest.skip("isal is not installed for this interpreter")
    monkeypatch.setattr(inflaters, "INFLATER", request.param)
    return request.param


@pytest.fixture
def threads(storage, monkeypatch):
    monkeypatch.setattr(unzip_threads, "BYTES_PER_THREAD", 1)
    monkeypatch.setattr(archives, "LARGE", -1)
    monkeypatch.setattr(archives, "COPIED_LARGE", -1)
    with override_settings(QUOP_UNZIP_THREADS=4):
        yield 4


@pytest.fixture
def thread_counts(monkeypatch):
    """The thread counts each unzip ran with."""
    counts = []
    run = unzip_threads.run

    def counted(count, *args):
        counts.append(count)
        return run(count, *args)
    monkeypatch.setattr(unzip_threads, "run", counted)
    return counts


def test_isal_inflates_where_it_is_installed():
    try:
        import isal  # noqa: F401
    except ImportError:
        assert inflaters.INFLATER == "zlib"
    else:
        assert inflaters.INFLATER == "isal"


@pytest.mark.parametrize("threaded", [False, True], ids=["one-thread", "threads"])
def test_every_method_extracts_the_same_whichever_inflater_and_threads(storage, inflater, thread_counts, request,
                                                                      threaded):
    if threaded:
        request.getfixturevalue("threads")
    rng = random.Random(29)
    text = " ".join(rng.choice(["alpha", "beta", "gamma", "delta"]) for _ in range(10_000)).encode()
    mixed = rng.getrandbits(8 * 30_000).to_bytes(30_000, "little") + bytes(100_000) + text[:5000]
    members = [member("empty.txt", b""), member("tree/", b"")]
    for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, BZIP2, LZMA):
        members += [member(f"tree/{method}/text.txt", text, method=method),
                    member(f"tree/{method}/mixed.bin", mixed, method=method)]
    path = write_zip(storage / "all.zip", members)

    extracted = unzip("all.zip")
    with zipfile.ZipFile(path) as zf:
        expected = {name: zf.read(name) for name in zf.namelist() if not name.endswith("/")}
    assert extracted == sorted(f"all/{name}" for name in expected)
    assert {name: (storage / "all" / name).read_bytes() for name in expected} == expected
    assert thread_counts == [4 if threaded else 1]
    assert [name for name in os.listdir(storage) if name.startswith(".unzip-")] == []


UNZIP_HOSTILE = [case for case in HOSTILE if case[2] == "unzip" and case[1] is not None]


@pytest.mark.parametrize("way", ["threads", "zlib"])
@pytest.mark.parametrize("prepare, arguments, error, words",
                         [pytest.param(case[1], case[3], case[4], case[5], id=case[0]) for case in UNZIP_HOSTILE])
def test_hostile_archives_are_refused_alike_on_threads_and_by_zlib(storage, monkeypatch, request, no_hang, way,
                                                                   prepare, arguments, error, words):
    if way == "threads":
        request.getfixturevalue("threads")
    else:
        monkeypatch.setattr(inflaters, "INFLATER", "zlib")
    prepare(storage)
    before = snapshot(storage.parent)

    with pytest.raises(error) as raised:
        unzip(*arguments)
    assert words in str(raised.value)
    assert snapshot(storage.parent) == before


def test_the_first_refusal_on_a_thread_stops_the_others_and_leaves_nothing(storage, threads, monkeypatch):
    # The damaged member is the largest, so a thread takes it first; the
    # others have many members to go when it is refused.
    members = [member("bad.bin", os.urandom(300_000), method=BZIP2)]
    members += [member(f"good/{i}.bin", bytes(5000)) for i in range(100)]
    write_zip(storage / "mixed.zip", members)
    damage_member(storage / "mixed.zip", "bad.bin")
    started = []
    chunks = archives._member_chunks
    # The good members wait for the refusal (at most once, bounded), so that
    # a thread taking bad.bin late on a loaded machine cannot let the others
    # finish first.
    failed, fail = threading.Event(), unzip_threads.Shared.fail

    def counted(fd, info, *args):
        started.append(info.filename)
        if info.filename != "bad.bin" and not failed.wait(10):
            failed.set()
        return chunks(fd, info, *args)

    def failing(self, error):
        fail(self, error)
        failed.set()
    monkeypatch.setattr(archives, "_member_chunks", counted)
    monkeypatch.setattr(unzip_threads.Shared, "fail", failing)
    before = snapshot(storage.parent)

    with pytest.raises(ArchiveRefused, match="member 'bad.bin' of 'mixed.zip' cannot be read"), \
            override_settings(QUOP_UNZIP_MAX_MEMBERS=len(members)):
        unzip("mixed.zip")
    assert snapshot(storage.parent) == before
    # Which thread starts first is the scheduler's choice; the rest stopped at the refusal.
    assert "bad.bin" in started and len(started) < len(members)


def test_an_error_on_the_tasks_own_thread_stops_the_threads_before_the_staging_goes(storage, threads, monkeypatch):
    """A soft time limit comes as an exception on the task's thread while the others write."""
    write_zip(storage / "big.zip", [member(f"{i}.bin", bytes(200_000)) for i in range(4)])
    monkeypatch.setattr(unzip_threads, "WAIT", 0.001)
    writing = []
    chunks = archives._member_chunks

    def slow(*args):
        for chunk in chunks(*args):
            writing.append(chunk)
            time.sleep(0.05)  # the threads are busy when the time is up
            yield chunk

    def time_is_up(*args):
        if writing:
            raise TimeoutError("the soft time limit")
    monkeypatch.setattr(archives, "_member_chunks", slow)
    monkeypatch.setattr(archives.Progress, "add", time_is_up)
    before = snapshot(storage.parent)

    with pytest.raises(TimeoutError):
        unzip("big.zip")
    assert [thread.name for thread in threading.enumerate() if thread.name.startswith("unzip-")] == []
    assert snapshot(storage.parent) == before


def test_lzma_dictionaries_on_all_threads_share_one_budget():
    shared = unzip_threads.Shared(dictionaries=10)
    order = []

    def decode(name, size, hold):
        with shared.dictionary(size):
            order.append(f"{name} starts")
            hold.wait(5)
            order.append(f"{name} ends")

    first_holds, second_holds = threading.Event(), threading.Event()
    first = threading.Thread(target=decode, args=("first", 6, first_holds))
    second = threading.Thread(target=decode, args=("second", 6, second_holds))
    first.start()
    while not order:
        time.sleep(0.001)
    second.start()
    second_holds.set()
    time.sleep(0.05)  # long enough for the second to start, were there room
    assert order == ["first starts"]
    first_holds.set()
    first.join(5)
    second.join(5)
    assert order == ["first starts", "first ends", "second starts", "second ends"]

    # A decoder still waiting when another thread fails waits no more.
    shared = unzip_threads.Shared(dictionaries=1)
    shared.stop()
    with pytest.raises(unzip_threads.Stopped), shared.dictionary(2):
        pass


def test_the_threads_divide_the_cpus_among_the_pools_processes(storage, monkeypatch):
    from celery.signals import celeryd_after_setup
    from types import SimpleNamespace
    import quop.files.worker  # noqa: F401 (a worker's application imports it)
    monkeypatch.setattr(unzip_threads, "_pool_processes", 1)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(8)), raising=False)
    big = 64 * unzip_threads.BYTES_PER_THREAD

    assert unzip_threads.threads_for(large=100, inflated=big) == 8
    # What the worker says before its pool forks: --concurrency=3 on 8 CPUs.
    celeryd_after_setup.send(sender="worker@here", instance=SimpleNamespace(concurrency=3), conf=None)
    assert unzip_threads.threads_for(large=100, inflated=big) == 2
    celeryd_after_setup.send(sender="worker@here", instance=SimpleNamespace(concurrency=16), conf=None)
    assert unzip_threads.threads_for(large=100, inflated=big) == 1
    with override_settings(QUOP_UNZIP_THREADS=6):
        assert unzip_threads.threads_for(large=100, inflated=big) == 6
        # Small archives and single members stay on the task's thread...
        assert unzip_threads.threads_for(large=100, inflated=unzip_threads.BYTES_PER_THREAD) == 1
        assert unzip_threads.threads_for(large=1, inflated=big) == 1
        # ... but beside small members, which the task's thread writes, one large member is worth a thread.
        assert unzip_threads.threads_for(large=1, inflated=big, small=500) == 2
        assert unzip_threads.threads_for(large=0, inflated=0, small=500) == 1


@pytest.mark.parametrize("size, method, random_bytes, threaded", [
    (1 << 19, zipfile.ZIP_DEFLATED, False, True),
    (1 << 19, zipfile.ZIP_STORED, True, False),
    (1 << 19, zipfile.ZIP_DEFLATED, True, False),  # stored blocks: copied, not inflated
    (1 << 21, zipfile.ZIP_STORED, True, True),
], ids=["deflated", "stored", "incompressible", "stored-large"])
def test_only_members_whose_inflating_outweighs_a_threads_cost_go_to_the_threads(storage, thread_counts, monkeypatch,
                                                                                 size, method, random_bytes, threaded):
    # Below a few hundred KiB a copy costs less than a thread's hand-overs of the GIL (the stored shapes of
    # make bench-unzip ran twice as long on four threads as on one).
    monkeypatch.setattr(unzip_threads, "BYTES_PER_THREAD", 1)
    rng = random.Random(size)
    contents = {f"m/{n}.bin": rng.getrandbits(8 * size).to_bytes(size, "little") if random_bytes
                else (TEXT * (size // len(TEXT) + 1))[:size] for n in range(3)}
    write_zip(storage / "s.zip", [member(name, data, method=method) for name, data in contents.items()])

    with override_settings(QUOP_UNZIP_THREADS=4, QUOP_UNZIP_MAX_BYTES=1 << 24):
        unzip("s.zip")
    assert (thread_counts[0] > 1) == threaded
    assert {name: (storage / "s" / name).read_bytes() for name in contents} == contents


def deflate_archive(path, name, stream, content):
    """An archive of one deflate member whose data is `stream` as given, declaring `content`'s size and CRC."""
    write_zip(path, [member(name, stream, method=zipfile.ZIP_STORED)])
    set_method(path, name, zipfile.ZIP_DEFLATED)
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as zf:
        at, central = zf.getinfo(name).header_offset, zf.start_dir
    fields = zlib.crc32(content).to_bytes(4, "little") + len(stream).to_bytes(4, "little") \
        + len(content).to_bytes(4, "little")
    data[at + 14:at + 26] = fields  # CRC, sizes: local header
    data[central + 16:central + 28] = fields  # and central directory entry
    path.write_bytes(bytes(data))


def deflated(content, finish=True):
    compressor = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)
    return compressor.compress(content) + compressor.flush(zlib.Z_FINISH if finish else zlib.Z_SYNC_FLUSH)


# Streams the two inflaters once told apart: the content, its size and CRC
# are right, only where the stream ends is wrong.
TEXT = b"".join(b"line %d of a member that deflates well\n" % i for i in range(3000))
ENDS = [
    ("whole", deflated(TEXT), None),
    ("ended-by-an-empty-block", deflated(TEXT, finish=False) + b"\x03\x00", None),
    ("never-ends", deflated(TEXT, finish=False), "its compressed stream does not end where its data does"),
    ("never-ends-small", deflated(TEXT[:500], finish=False), "its compressed stream does not end where its data does"),
    ("bytes-after-its-end", deflated(TEXT) + b"\0" * 8, "its compressed stream ends before its data does"),
    ("bytes-after-its-end-small", deflated(TEXT[:500]) + b"PK", "its compressed stream ends before its data does"),
    ("cut-short", deflated(TEXT)[:-40], ""),
    ("cut-in-half", deflated(TEXT)[:len(deflated(TEXT)) // 2], ""),
]


@pytest.mark.parametrize("threaded", [False, True], ids=["one-thread", "threads"])
@pytest.mark.parametrize("stream, refusal", [pytest.param(stream, refusal, id=name) for name, stream, refusal in ENDS])
def test_a_member_is_whole_only_where_its_stream_ends_with_its_data_whichever_inflater(
        storage, inflater, request, threaded, stream, refusal):
    if threaded:
        request.getfixturevalue("threads")
    content = TEXT if len(stream) > 1000 else TEXT[:500]
    deflate_archive(storage / "end.zip", "m.txt", stream, content)
    before = snapshot(storage.parent)
    if refusal is None:
        assert unzip("end.zip") == ["end/m.txt"]
        assert (storage / "end" / "m.txt").read_bytes() == content
        return
    with pytest.raises(ArchiveRefused, match=re.escape("member 'm.txt' of 'end.zip' cannot be read (" + refusal)):
        unzip("end.zip")
    assert snapshot(storage.parent) == before


def incomplete_distance_code():
    """A final dynamic deflate block of "AAAA" whose distance code is one code of two bits: incomplete."""
    bits, count = 0, 0

    def put(value, width, huffman=False):  # Huffman codes go most significant bit first
        nonlocal bits, count
        if huffman:
            value = int(format(value, f"0{width}b")[::-1], 2)
        bits |= value << count
        count += width
    put(1, 1), put(2, 2)  # final, dynamic
    put(0, 5), put(1, 5), put(14, 4)  # 257 literal/length codes, 2 distance codes, 18 code length codes
    lengths = {0: 2, 1: 2, 2: 2, 18: 2}  # code length codes 0, 1, 2 and 18 (zeros), two bits each
    for symbol in [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1]:
        put(lengths.get(symbol, 0), 3)
    codes = {0: 0, 1: 1, 2: 2, 18: 3}
    for zeros, then in [(65, 1), (190, 1)]:  # "A" and the end of block, one bit each
        for run in [138] * (zeros // 138) + [zeros % 138]:
            put(codes[18], 2, True), put(run - 11, 7)
        put(codes[then], 2, True)
    put(codes[2], 2, True), put(codes[0], 2, True)  # distances: one code of two bits, one unused
    for _ in range(4):
        put(0, 1, True)  # "A"
    put(1, 1, True)  # end of block
    return bits.to_bytes((count + 7) // 8, "little")


def test_an_incomplete_distance_code_is_the_one_thing_the_inflaters_still_tell_apart(storage, inflater):
    deflate_archive(storage / "code.zip", "a.txt", incomplete_distance_code(), b"AAAA")
    if inflater == "isal":
        assert unzip("code.zip") == ["code/a.txt"]
        assert (storage / "code" / "a.txt").read_bytes() == b"AAAA"
    else:
        with pytest.raises(ArchiveRefused, match="invalid distances set"):
            unzip("code.zip")
