"""Unzip sharing a real tree's small members out to child processes, run in fresh interpreters.

The processes are forked only where the task's process has no other thread,
so each case runs unzip in a child interpreter of its own (pytest's worker
has threads), on an archive of a real source tree zipped here: the Django
package's admin app as installed. A process is made for every few members
(MEMBERS_PER_PROCESS lowered), so that four processes share it.
"""
import json
import os
import signal
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import django
import pytest

from project_helpers import ROOT, damage_member, snapshot

TREE = Path(django.__file__).parent / "contrib" / "admin"

RUN = r"""
import json, os, sys, time
from django.conf import settings
storage = sys.argv[1]
settings.configure(INSTALLED_APPS=[], QUOP_STORAGE_ROOT=storage, OWNERS_FOLDER=storage + ".owners",
                   QUOP_UNZIP_MAX_BYTES=1 << 30, QUOP_UNZIP_MAX_MEMBERS=20000, QUOP_UNZIP_THREADS=4,
                   QUOP_UNZIP_MAX_LZMA_DICTIONARY=1 << 20, QUOP_UNZIP_MAX_FOLDERS=20000,
                   QUOP_UNZIP_MAX_NAME_BYTES=1 << 22)
from quop.files import inflaters, unzip_processes
from quop.files.tasks import unzip
unzip_processes.MEMBERS_PER_PROCESS = 20
fork = unzip_processes.fork

def forked(work):
    child = fork(work)
    os.write(1, json.dumps({"child": child.pid}).encode() + b"\n")
    return child
unzip_processes.fork = forked
if sys.argv[2] == "no-room":
    def no_room():
        raise BlockingIOError(11, "Resource temporarily unavailable")
    os.fork = no_room
if sys.argv[2] == "time-up":
    from quop.files import archives

    def time_is_up(self, count):
        if count:  # the first bytes reported: the soft time limit comes while the children write
            raise TimeoutError("the soft time limit")
    archives.Progress.add = time_is_up
if sys.argv[2] in ("slow", "time-up"):
    whole = inflaters.whole

    def slowly(*args):
        time.sleep(0.02)  # each member: the processes are still writing when one is killed
        return whole(*args)
    inflaters.whole = slowly
try:
    print(json.dumps({"result": unzip("tree.zip")}), flush=True)
except Exception as error:
    print(json.dumps({"error": f"{type(error).__name__}: {error}"}), flush=True)
try:
    os.waitpid(-1, os.WNOHANG)
    print(json.dumps({"left": "a child still running"}))
except ChildProcessError:
    print(json.dumps({"left": None}))
"""


@pytest.fixture
def tree_zip(tmp_path):
    """The admin app's files, zipped as a user would, in a storage root of their own."""
    storage = tmp_path / "storage"
    storage.mkdir()
    names = []
    with zipfile.ZipFile(storage / "tree.zip", "w", zipfile.ZIP_DEFLATED) as zf:
        for path in sorted(TREE.rglob("*")):
            if path.is_file() and not path.is_symlink():
                name = "admin/" + path.relative_to(TREE).as_posix()
                zf.write(path, name)
                names.append(name)
    assert len(names) > 200
    return storage, names


def start(storage, how="fast"):
    return subprocess.Popen([sys.executable, "-c", RUN, str(storage), how], cwd=ROOT, stdout=subprocess.PIPE,
                            text=True, env={**os.environ, "PYTHONPATH": str(ROOT)})


def said(child, timeout=60):
    out, _ = child.communicate(timeout=timeout)
    lines = [json.loads(line) for line in out.splitlines()]
    merged = {"children": [line["child"] for line in lines if "child" in line]}
    for line in lines:
        merged.update(line)
    return merged


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().split(")")[-1].split()[0] != "Z"


@pytest.mark.parametrize("how, children", [("fast", 3), ("no-room", 0)], ids=["forked", "no-room-to-fork"])
def test_a_real_tree_is_extracted_byte_for_byte_by_four_processes_or_where_none_forks_alone(tree_zip, how,
                                                                                          children):
    storage, names = tree_zip
    outcome = said(start(storage, how))
    assert len(outcome["children"]) == children and outcome["left"] is None
    assert outcome["result"] == sorted(f"tree/{name}" for name in names)
    for name in names:
        assert (storage / "tree" / name).read_bytes() == (TREE / name[len("admin/"):]).read_bytes(), name
    assert [name for name in os.listdir(storage) if name.startswith(".unzip-")] == []


def test_a_refusal_in_a_childs_run_is_the_tasks_and_leaves_nothing(tree_zip):
    storage, names = tree_zip
    # The last small member of the plan: the last child's run holds it.
    with zipfile.ZipFile(storage / "tree.zip") as zf:
        last = max((info for info in zf.infolist() if 200 < info.compress_size < 1 << 16),
                   key=lambda info: info.filename.replace("/", "\0")).filename
    damage_member(storage / "tree.zip", last, at=20)
    before = snapshot(storage)
    outcome = said(start(storage))
    assert len(outcome["children"]) == 3 and outcome["left"] is None
    assert outcome["error"].startswith(f"ArchiveRefused: member {last!r} of 'tree.zip' cannot be read"), outcome
    assert snapshot(storage) == before


def test_a_child_killed_mid_run_fails_the_task_and_leaves_nothing(tree_zip):
    storage, _ = tree_zip
    before = snapshot(storage)
    child = start(storage, "slow")
    first = json.loads(child.stdout.readline())["child"]
    time.sleep(0.3)
    os.kill(first, signal.SIGKILL)
    outcome = said(child)
    assert outcome["error"] == ("OSError: a process writing the archive's members was killed by signal 9 "
                                "before it finished; try again"), outcome
    assert outcome["left"] is None and not any(alive(pid) for pid in [first] + outcome["children"])
    assert snapshot(storage) == before


def test_the_soft_time_limit_on_the_tasks_thread_ends_the_children_before_the_staging_goes(tree_zip):
    storage, _ = tree_zip
    before = snapshot(storage)
    outcome = said(start(storage, "time-up"))
    assert outcome["error"] == "TimeoutError: the soft time limit", outcome
    assert len(outcome["children"]) == 3 and outcome["left"] is None
    assert not any(alive(pid) for pid in outcome["children"])
    assert snapshot(storage) == before


def test_the_children_do_not_outlive_a_killed_task(tree_zip):
    storage, _ = tree_zip
    child = start(storage, "slow")
    children = [json.loads(child.stdout.readline())["child"] for _ in range(3)]
    time.sleep(0.3)
    child.kill()
    child.wait()
    child.stdout.close()
    deadline = time.monotonic() + 10
    while any(alive(pid) for pid in children) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(alive(pid) for pid in children)
    # What they leave is a killed attempt's staging folder, as the task's own thread leaves it.
    assert [name for name in os.listdir(storage) if name.startswith(".unzip-")]
