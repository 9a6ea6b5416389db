"""What a user reads back from the file result store is whole: the old record or the new one.

A real worker stores a large result (200,000 paths, 3.6 MB of JSON, as a
large unzip returns) right after a PROGRESS record, while, in another
process, waiters sit in result.get() and a poller reads the record as fast
as it can. Torn reads happen only in some rounds, so there are many, and the
waiters start at spread-out moments; the verdict is the count of bad reads.
"""
import json
import os
import stat
import subprocess
import sys
import time

import pytest

from project_helpers import ROOT, worker_with_test_tasks

PATHS = 200_000
ROUNDS = 20
WAITERS = 6

READERS = r"""
import json, sys, threading, time
from celery.result import AsyncResult
from quop.celery import app

rounds, paths, waiters = json.loads(sys.argv[1])
figures = {"reads": 0, "bad_reads": [], "waits": 0, "bad_waits": []}

def poll(task_id, done):
    progress_seen = False
    while not done.is_set():
        try:
            meta = app.backend.get_task_meta(task_id, cache=False)
        except Exception as error:
            figures["bad_reads"].append(type(error).__name__)
            continue
        figures["reads"] += 1
        status = meta["status"]
        if status == "PROGRESS":
            progress_seen = True
        elif status == "PENDING" and progress_seen:
            figures["bad_reads"].append("PENDING after PROGRESS")
        elif status == "SUCCESS":
            if len(meta["result"]["paths"]) != paths:
                figures["bad_reads"].append("SUCCESS cut short")
            return
        time.sleep(0.001)

def wait(task_id, after):
    time.sleep(after)
    try:
        got = AsyncResult(task_id, app=app).get(timeout=60, interval=0.01)
        if len(got["paths"]) != paths:
            raise ValueError("a result cut short")
    except Exception as error:
        figures["bad_waits"].append(f"{type(error).__name__}: {str(error)[:80]}")
    figures["waits"] += 1

for round in range(rounds):
    task_id = app.send_task("test.large_result", args=[paths]).id
    done = threading.Event()
    # Waiters at spread-out moments: before the worker takes the task, during PROGRESS, near the store.
    threads = [threading.Thread(target=wait, args=(task_id, (i * 0.037 + round * 0.011) % 0.15))
               for i in range(waiters)]
    poller = threading.Thread(target=poll, args=(task_id, done))
    for thread in [poller, *threads]:
        thread.start()
    for thread in threads:
        thread.join()
    done.set()
    poller.join()
print(json.dumps(figures))
"""


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    var = tmp_path_factory.mktemp("var")
    with worker_with_test_tasks(var) as (env, worker):
        yield env, var, worker


def test_readers_racing_a_large_result_after_progress_never_see_a_torn_record(project):
    env, var, worker = project
    completed = subprocess.run(
        [sys.executable, "-c", READERS, json.dumps([ROUNDS, PATHS, WAITERS])],
        cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=240,
    )
    assert completed.returncode == 0, completed.stderr[-3000:]
    figures = json.loads(completed.stdout.strip().splitlines()[-1])
    print(f"{figures['reads']} reads, {len(figures['bad_reads'])} bad; "
          f"{figures['waits']} waits, {len(figures['bad_waits'])} bad", sorted(set(figures["bad_reads"])), figures["bad_waits"][:3])
    assert figures["waits"] == ROUNDS * WAITERS
    assert figures["reads"] > ROUNDS * 10, figures["reads"]
    assert (figures["bad_reads"], figures["bad_waits"]) == ([], []), figures
    # Replaced, not rewritten: no part file stays behind, and records keep open()'s permissions.
    results = var / "results"
    assert [p.name for p in results.iterdir() if p.name.startswith(".")] == []
    record = next(results.glob("celery-task-meta-*"))
    assert stat.S_IMODE(record.stat().st_mode) == 0o666 & ~_umask()


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


_write = os.write


def _full_disk(fd, data):
    _write(fd, bytes(data[:100]))
    raise OSError(28, "No space left on device")


@pytest.mark.parametrize("fault", ["full disk", "a folder in its place"])
def test_a_store_that_fails_leaves_the_old_record_and_no_part_file(tmp_path, monkeypatch, fault):
    from celery import Celery

    from quop import folders
    from quop.results.backend import FileBackend

    backend = FileBackend(app=Celery(set_as_current=False), url=f"file://{tmp_path}")
    backend.store_result("t1", {"done": 1}, "PROGRESS")
    if fault == "full disk":
        monkeypatch.setattr(folders.os, "write", _full_disk)
    else:
        (tmp_path / "celery-task-meta-t2").mkdir()
    task_id = "t1" if fault == "full disk" else "t2"
    with pytest.raises(OSError):
        backend.store_result(task_id, list(range(1000)), "SUCCESS")
    monkeypatch.undo()
    assert backend.get_task_meta("t1", cache=False)["status"] == "PROGRESS"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["celery-task-meta-t1"] + (
        [] if fault == "full disk" else ["celery-task-meta-t2"])


COUNTING = r"""
import sys, time
from celery import Celery
from quop.results.backend import FileBackend
backend = FileBackend(app=Celery(set_as_current=False), url="file://" + sys.argv[1])
time.sleep(max(float(sys.argv[3]) - time.time(), 0))  # all at once
print(max(backend.incr(b"chord-unlock-g") for _ in range(int(sys.argv[2]))))
"""


def test_chord_counts_from_processes_at_once_are_each_counted_once(tmp_path):
    start = str(time.time() + 3)
    processes = [subprocess.Popen([sys.executable, "-c", COUNTING, str(tmp_path), "2000", start], cwd=str(ROOT),
                                  stdout=subprocess.PIPE, text=True) for _ in range(6)]
    highest = [int(process.communicate(timeout=120)[0]) for process in processes]
    assert (tmp_path / "chord-unlock-g").read_bytes() == b"12000"
    assert max(highest) == 12000


def test_a_chord_counter_that_holds_no_count_is_refused_with_its_path(tmp_path):
    from celery import Celery

    from quop.results.backend import FileBackend

    backend = FileBackend(app=Celery(set_as_current=False), url=f"file://{tmp_path}")
    (tmp_path / "chord-unlock-g").write_bytes(b"12 junk")
    with pytest.raises(ValueError, match="chord-unlock-g holds no count; remove it"):
        backend.incr(b"chord-unlock-g")
