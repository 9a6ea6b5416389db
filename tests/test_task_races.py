"""The file tasks against other processes changing the storage root under them.

An attacker process swaps folders for links to a folder outside the root
(with an atomic exchange where the kernel has one), or tampers with the
tasks' hidden staging folders, in a loop while the tasks run. Whatever the
timing, nothing outside the root changes, and each task either succeeds
truthfully or fails with a documented error. Then several processes run the
same tasks on the same parents and destinations at once.
"""
import ipaddress
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest
from django.conf import settings

if not settings.configured:
    settings.configure(INSTALLED_APPS=[], OWNERS_FOLDER=tempfile.mkdtemp(prefix="quop-owners-"))

from django.test import override_settings  # noqa: E402

from quop.files.errors import DestinationExists, PathRefused, StorageChanged  # noqa: E402
from quop.files.tasks import delete_path, download, unzip  # noqa: E402
from project_helpers import ROOT, LOOPBACK_NETWORKS, LocalHTTPServer, member, snapshot, write_zip  # noqa: E402

DOCUMENTED = (PathRefused, StorageChanged, DestinationExists, FileNotFoundError, NotADirectoryError)
RACE_SECONDS = 1.5
MIN_ROUNDS = 5
LOOPBACK = tuple(ipaddress.ip_network(n) for n in LOOPBACK_NETWORKS.split(","))

ATTACKER = r"""
import ctypes, os, shutil, sys, time
mode, root, outside = sys.argv[1:4]
libc = ctypes.CDLL(None, use_errno=True)
exchange = getattr(libc, "renameat2", None)

def swap(a, b):
    # RENAME_EXCHANGE: both names stay present throughout.
    if exchange is not None and exchange(-100, a.encode(), -100, b.encode(), 2) == 0:
        return
    try:
        os.rename(a, a + ".swap")
        os.rename(b, a)
        os.rename(a + ".swap", b)
    except OSError:
        pass

def staging():
    return [os.path.join(root, n) for n in os.listdir(root) if n.startswith(".unzip-")]

print("ready", flush=True)
while True:
    if mode == "swap":
        folder = os.path.join(root, "d")
        link = os.path.join(root, ".d-link")
        if not os.path.lexists(link):
            os.symlink(outside, link)
        swap(folder, link)
        time.sleep(0.0005)
        swap(folder, link)
    elif mode == "staging-link":
        for folder in staging():
            sub = os.path.join(folder, "sub")
            try:
                os.rename(sub, sub + ".moved")
                os.symlink(outside, sub)
            except OSError:
                pass
    elif mode == "staging-remove":
        for folder in staging():
            shutil.rmtree(folder, ignore_errors=True)
"""


class Attacker:
    def __init__(self, mode, root, outside):
        self.process = subprocess.Popen(
            [sys.executable, "-c", ATTACKER, mode, str(root), str(outside)],
            stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def stop(self):
        self.process.kill()
        self.process.wait()


@pytest.fixture
def storage(tmp_path):
    root = tmp_path / "storage"
    outside = tmp_path / "outside"
    (root / "d").mkdir(parents=True)
    outside.mkdir()
    (outside / "victim").write_text("outside")
    write_zip(root / "ok.zip", [member("one.txt", b"1"), member("sub/two.txt", b"2")])
    write_zip(root / "big.zip", [member(f"sub/{i}.txt", str(i).encode()) for i in range(400)])
    with override_settings(QUOP_STORAGE_ROOT=str(root), QUOP_UNZIP_MAX_BYTES=1 << 20,
                           QUOP_UNZIP_MAX_MEMBERS=1000, QUOP_DOWNLOAD_MAX_BYTES=1 << 20,
                           QUOP_DOWNLOAD_TIMEOUT=5.0, QUOP_DOWNLOAD_DEADLINE=20,
                           QUOP_DOWNLOAD_ALLOWED_NETWORKS=LOOPBACK, QUOP_UNZIP_MAX_LZMA_DICTIONARY=1 << 20,
                           QUOP_UNZIP_MAX_FOLDERS=1000, QUOP_UNZIP_MAX_NAME_BYTES=1 << 20):
        yield root, outside


@pytest.fixture(scope="module")
def http():
    with LocalHTTPServer() as server:
        server.serve("hello", b"hello")
        yield server


def restore(root):
    """Put the real folder d back in place if the attacker left the link there."""
    folder, link = root / "d", root / ".d-link"
    if folder.is_symlink():
        os.rename(folder, root / ".d-real-link")
        os.rename(link, folder)


def unzip_into_d(root, i, http):
    return unzip("ok.zip", f"d/new{i}")


def download_into_d(root, i, http):
    return [download(http.url("file/hello"), f"d/f{i}.bin")["path"]]


def delete_in_d(root, i, http):
    # The bait: a victim in the real d again, wherever the attacker has it now,
    # put there through a descriptor so that the test itself never follows the link.
    for name in ("d", ".d-link"):
        try:
            fd = os.open(root / name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            os.close(os.open("victim", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        finally:
            os.close(fd)
    delete_path("d/victim")
    return []


def unzip_big(root, i, http):
    return unzip("big.zip", f"out{i}")


RACES = [
    pytest.param("swap", unzip_into_d, id="unzip-destination-parent-swapped"),
    pytest.param("swap", download_into_d, id="download-destination-parent-swapped"),
    pytest.param("swap", delete_in_d, id="delete-path-parent-swapped"),
    pytest.param("staging-link", unzip_big, id="unzip-staging-subfolder-swapped"),
    pytest.param("staging-remove", unzip_big, id="unzip-staging-removed"),
]

@pytest.mark.parametrize("mode, run", RACES)
def test_a_folder_swapped_under_a_task_never_leads_it_outside(storage, http, mode, run):
    root, outside = storage
    before = snapshot(outside)
    returned, failed = [], []
    attacker = Attacker(mode, root, outside)
    try:
        start = time.monotonic()
        i = 0
        # A loaded machine runs fewer rounds in the time: go on until the race has
        # had some, and until removing the staging folder has been seen to fail one.
        while time.monotonic() < start + RACE_SECONDS or (time.monotonic() < start + 20 and (
                i <= MIN_ROUNDS or (mode == "staging-remove" and not failed))):
            i += 1
            try:
                returned.extend(run(root, i, http))
            except DOCUMENTED as error:
                failed.append(type(error).__name__)
    finally:
        attacker.stop()
    restore(root)

    assert snapshot(outside) == before
    # What a task returned is there: the attackers only touch d and staging folders.
    missing = [path for path in returned if not (root / path).is_file() or (root / path).is_symlink()]
    assert missing == []
    assert i > MIN_ROUNDS
    if mode == "staging-remove":
        assert "StorageChanged" in failed


WORKER = textwrap.dedent(r"""
    import json, sys, time
    from django.conf import settings
    import ipaddress
    settings.configure(INSTALLED_APPS=[], QUOP_STORAGE_ROOT=sys.argv[1], OWNERS_FOLDER=sys.argv[1] + ".owners",
                       QUOP_UNZIP_MAX_BYTES=1 << 20,
                       QUOP_UNZIP_MAX_MEMBERS=100, QUOP_DOWNLOAD_MAX_BYTES=1 << 20,
                       QUOP_DOWNLOAD_TIMEOUT=5.0, QUOP_DOWNLOAD_DEADLINE=20,
                       QUOP_DOWNLOAD_ALLOWED_NETWORKS=(ipaddress.ip_network("127.0.0.0/8"),),
                       QUOP_UNZIP_MAX_LZMA_DICTIONARY=1 << 20, QUOP_UNZIP_MAX_FOLDERS=1000,
                       QUOP_UNZIP_MAX_NAME_BYTES=1 << 20)
    from quop.files.tasks import download, unzip
    url, rounds, start = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    outcomes = []
    for n in range(rounds):
        # Every process starts round n at the same moment, so they meet on the same missing parents.
        time.sleep(max(0.0, start + n * 0.05 - time.time()))
        for task, args in (("unzip", ["ok.zip", f"burst/{n}/a/deep/x"]), ("download", [url, f"burst/{n}/b/deep/f.bin"])):
            try:
                result = (unzip if task == "unzip" else download)(*args)
                outcomes.append([task, n, "ok", result])
            except Exception as error:
                outcomes.append([task, n, type(error).__module__ + "." + type(error).__name__, str(error)])
    print(json.dumps(outcomes))
""")


def test_tasks_racing_on_the_same_parents_and_destinations_each_win_or_get_destination_exists(storage, http):
    root, _ = storage
    rounds, count = 40, 8
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    start = str(time.time() + 3)
    processes = [
        subprocess.Popen([sys.executable, "-c", WORKER, str(root), http.url("file/hello"), str(rounds), start],
                         stdout=subprocess.PIPE, text=True, env=env, cwd=str(ROOT))
        for _ in range(count)
    ]
    outcomes = [o for process in processes for o in json.loads(process.communicate(timeout=120)[0])]

    kinds = {(task, kind) for task, _, kind, _ in outcomes}
    assert kinds <= {("unzip", "ok"), ("unzip", "quop.files.errors.DestinationExists"), ("download", "ok")}, outcomes
    for n in range(rounds):
        winners = [o for o in outcomes if o[:3] == ["unzip", n, "ok"]]
        assert len(winners) == 1
        assert winners[0][3] == [f"burst/{n}/a/deep/x/one.txt", f"burst/{n}/a/deep/x/sub/two.txt"]
        assert (root / "burst" / str(n) / "a" / "deep" / "x" / "sub" / "two.txt").read_bytes() == b"2"
        assert sorted(os.listdir(root / "burst" / str(n) / "b" / "deep")) == ["f.bin"]
        assert (root / "burst" / str(n) / "b" / "deep" / "f.bin").read_bytes() == b"hello"
    assert not [name for name in os.listdir(root) if name.startswith(".")]


DELETER = textwrap.dedent(r"""
    import json, sys, time
    from django.conf import settings
    settings.configure(INSTALLED_APPS=[], QUOP_STORAGE_ROOT=sys.argv[1], OWNERS_FOLDER=sys.argv[1] + ".owners")
    from quop.files.tasks import delete_path
    rounds, start = int(sys.argv[2]), float(sys.argv[3])
    outcomes = []
    for n in range(rounds):
        time.sleep(max(0.0, start + n * 0.2 - time.time()))
        try:
            outcomes.append(delete_path(f"tree{n}"))
        except Exception as error:
            outcomes.append(f"{type(error).__name__}: {error}")
    print(json.dumps(outcomes))
""")


def test_tasks_deleting_the_same_tree_at_once_all_end_without_error(storage):
    root, _ = storage
    rounds, count = 5, 6
    for n in range(rounds):
        for a in range(10):
            folder = root / f"tree{n}" / str(a) / "deep"
            folder.mkdir(parents=True)
            for f in range(20):
                (folder / str(f)).write_bytes(b"x")
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    start = str(time.time() + 3)
    processes = [subprocess.Popen([sys.executable, "-c", DELETER, str(root), str(rounds), start],
                                  stdout=subprocess.PIPE, text=True, env=env, cwd=str(ROOT))
                 for _ in range(count)]
    outcomes = [o for process in processes for o in json.loads(process.communicate(timeout=120)[0])]

    assert set(outcomes) <= {True, False}, outcomes
    assert not [name for name in os.listdir(root) if name.startswith("tree")]
