"""A sender waiting on the file result store wakes when the result is written.

The waits below poll only every 30 s, so a wait that returns within seconds
was woken by the write; other processes write, as workers do.
"""
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from celery import Celery
from celery.exceptions import TimeoutError

from quop.results import wakeup as result_wakeup
from quop.results.backend import FileBackend
from quop.results.taskids import TaskIdRefused

SLOW_POLL = 30.0
# Far below the poll, far above any wake-up on a loaded machine.
WOKEN_WITHIN = 10.0

WRITER = textwrap.dedent(r"""
    import os, sys, time
    from celery import Celery
    from quop.results.backend import FileBackend

    folder, how, ours = sys.argv[1], sys.argv[2], sys.argv[3]
    others = sys.argv[4:]
    backend = FileBackend(app=Celery(set_as_current=False), url="file://" + folder)
    time.sleep(0.3)
    for task_id in others:
        backend.store_result(task_id, "other", "SUCCESS")
    if how == "renamed":
        # A writer that renames a whole file into place.
        path = os.path.join(folder, os.fsdecode(backend.get_key_for_task(ours)))
        with open(path + ".part", "wb") as part:
            part.write(os.fsencode(backend.encode({"status": "SUCCESS", "result": 42, "traceback": None,
                                       "children": [], "task_id": ours, "date_done": None})))
        os.replace(path + ".part", path)
    elif how == "started-then-done":
        backend.store_result(ours, None, "STARTED")
        time.sleep(0.2)
        backend.store_result(ours, 42, "SUCCESS")
    else:
        backend.store_result(ours, 42, "SUCCESS")
""")


@pytest.fixture(autouse=True)
def no_watches_kept():
    # A process watches a few folders at most: each test's folder is new.
    yield
    for watch in result_wakeup._watches.values():
        watch.close()
    result_wakeup._watches.clear()


@pytest.fixture
def backend(tmp_path):
    folder = tmp_path / "results"
    folder.mkdir()
    return FileBackend(app=Celery(set_as_current=False), url=f"file://{folder}")


def write_later(backend, how, ours, others=()):
    return subprocess.Popen([sys.executable, "-c", WRITER, backend.path, how, ours, *others])


@pytest.mark.parametrize("how, others", [
    ("written", ()),
    ("renamed", ()),
    ("started-then-done", ()),
    ("written", [f"other-{n}" for n in range(20)]),
])
def test_a_waiter_wakes_when_its_result_is_written(backend, how, others):
    writer = write_later(backend, how, "ours", others)
    start = time.monotonic()
    meta = backend.wait_for("ours", timeout=120, interval=SLOW_POLL)
    took = time.monotonic() - start
    assert writer.wait(timeout=60) == 0
    assert (meta["status"], meta["result"]) == ("SUCCESS", 42)
    assert took < WOKEN_WITHIN


def test_a_group_waiter_wakes_when_its_members_results_are_written(backend):
    # A group's get (get_many): one member ready at once, the other written later, among others.
    backend.store_result("first", 1, "SUCCESS")
    writer = write_later(backend, "written", "ours", [f"other-{n}" for n in range(5)])
    start = time.monotonic()
    got = dict(backend.get_many({"first", "ours"}, timeout=120, interval=SLOW_POLL))
    took = time.monotonic() - start
    assert writer.wait(timeout=60) == 0
    assert {task_id: meta["result"] for task_id, meta in got.items()} == {"first": 1, "ours": 42}
    assert took < WOKEN_WITHIN
    with pytest.raises(TimeoutError, match=r"Operation timed out \(0.3\)"):
        list(backend.get_many({"never"}, timeout=0.3, interval=SLOW_POLL))


def test_a_wait_without_a_timeout_outlives_a_broker_it_cannot_ask_for_workers(backend, monkeypatch):
    # The hint about a missing worker is only a hint: a broker that fails to answer fails no wait.
    from quop.results import backend as store

    def unreachable(**_):
        raise OSError("the broker is not there")

    monkeypatch.setattr(store, "NO_WORKER_HINT_AFTER", 0)
    monkeypatch.setattr(backend.app.control, "ping", unreachable)
    writer = write_later(backend, "written", "ours")
    meta = backend.wait_for("ours", timeout=None, interval=0.2)
    assert writer.wait(timeout=60) == 0
    assert (meta["status"], meta["result"]) == ("SUCCESS", 42)


FORKING_WAITER = textwrap.dedent(r"""
    import os, sys, time
    from celery import Celery
    from quop.results.backend import FileBackend

    backend = FileBackend(app=Celery(set_as_current=False), url="file://" + sys.argv[1])
    backend.store_result("before", 0, "SUCCESS")
    backend.wait_for("before", timeout=5, interval=30)  # the parent's watch exists
    print("ready", flush=True)
    child = os.fork()
    start = time.monotonic()
    meta = backend.wait_for("child" if child == 0 else "parent", timeout=120, interval=30)
    took = time.monotonic() - start
    if child == 0:
        os._exit(0 if took < float(sys.argv[2]) else 1)
    _, status = os.waitpid(child, 0)
    print(meta["result"], round(took, 1), os.WEXITSTATUS(status), flush=True)
""")


def test_a_forked_child_and_its_parent_are_each_woken(backend):
    waiter = subprocess.Popen([sys.executable, "-c", FORKING_WAITER, backend.path, str(WOKEN_WITHIN)],
                              stdout=subprocess.PIPE, text=True)
    assert waiter.stdout.readline() == "ready\n"
    writer = write_later(backend, "written", "parent", ["child"])
    out, _ = waiter.communicate(timeout=120)
    assert writer.wait(timeout=60) == 0
    result, took, child_status = out.split()
    assert (result, child_status) == ("42", "0")
    assert float(took) < WOKEN_WITHIN


def test_threads_waiting_at_once_all_get_their_results(backend):
    ids = [f"thread-{n}" for n in range(4)]
    got = {}

    def wait(task_id):
        got[task_id] = backend.wait_for(task_id, timeout=120, interval=0.2)["result"]

    threads = [threading.Thread(target=wait, args=(task_id,)) for task_id in ids]
    for thread in threads:
        thread.start()
    writer = write_later(backend, "written", "last", ids)
    for thread in threads:
        thread.join(timeout=120)
    assert writer.wait(timeout=60) == 0
    assert got == {task_id: "other" for task_id in ids}


def test_the_timeout_ends_the_wait_not_the_poll(backend):
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        backend.wait_for("never", timeout=0.5, interval=SLOW_POLL)
    assert time.monotonic() - start < WOKEN_WITHIN


@pytest.mark.parametrize("case", ["no inotify", "folder removed while waiting"])
def test_without_a_watch_the_poll_still_finds_the_result(backend, monkeypatch, case):
    if case == "no inotify":
        monkeypatch.setattr(result_wakeup, "INotify", None)
    else:
        real_sleep = result_wakeup.FolderWatch.sleep
        lost = []

        def sleep_then_lose_folder(watch, name, seconds):
            # Before the writer writes, the folder goes and comes back
            # empty: the watch ends with it.
            if not lost:
                lost.append(True)
                shutil.rmtree(backend.path)
                os.mkdir(backend.path)
            return real_sleep(watch, name, seconds)

        monkeypatch.setattr(result_wakeup.FolderWatch, "sleep", sleep_then_lose_folder)
    writer = write_later(backend, "written", "ours")
    meta = backend.wait_for("ours", timeout=60, interval=0.05)
    assert writer.wait(timeout=60) == 0
    assert meta["result"] == 42


def test_waits_add_no_descriptors_to_the_one_watch(backend):
    def open_descriptors():
        return len(os.listdir("/proc/self/fd"))

    backend.store_result("ready", 1, "SUCCESS")
    backend.wait_for("ready", timeout=5, interval=SLOW_POLL)  # the one watch a process keeps
    before = open_descriptors()
    for _ in range(300):
        assert backend.wait_for("ready", timeout=5, interval=SLOW_POLL)["result"] == 1
    for _ in range(20):
        with pytest.raises(TimeoutError):
            backend.wait_for("never", timeout=0.001, interval=SLOW_POLL)
    with pytest.raises(TaskIdRefused):
        backend.wait_for("../escaped", timeout=5, interval=SLOW_POLL)
    # At most as many: a descriptor of an earlier test's may close meanwhile in
    # this process (a file object collected), never one of the waits' stay open.
    assert open_descriptors() <= before
