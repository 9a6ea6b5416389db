"""A task run again after its worker died ends cleanly.

What the attempt that died left (a staging folder, a part file) is removed
once no live process owns it, and nothing that a live process owns is ever
touched; an attempt that died right after moving its work into place is
answered, the next time, with the result it had, not with DestinationExists
over its own files. The attempts here are real processes, killed with
SIGKILL.
"""
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest
import redis
from django.conf import settings

if not settings.configured:
    settings.configure(INSTALLED_APPS=[], OWNERS_FOLDER=tempfile.mkdtemp(prefix="quop-owners-"))

from django.test import override_settings  # noqa: E402

from quop import owners  # noqa: E402
from quop.files import attempts, records  # noqa: E402
from project_helpers import ROOT, LocalHTTPServer, Worker, client, member, project_env, write_zip  # noqa: E402
from test_worker_redis import redis_url  # noqa: E402,F401 (a fixture)

DAY = 86400


def hidden(folder):
    """Every hidden entry below `folder`, as paths relative to it."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob(".*"))


# An owner in a process of its own; with "fork", a child (a pool process, say) that outlives it.
HOLDER = r"""
import os, sys, time
from quop.owners import Owner
owner = Owner(sys.argv[1])
if sys.argv[2] == "fork" and os.fork() == 0:
    time.sleep(60)
    os._exit(0)
print(owner.id, flush=True)
time.sleep(60)
"""


def holder(folder, fork=False):
    """A process holding an owner in `folder`, and the owner's id."""
    process = subprocess.Popen([sys.executable, "-c", HOLDER, str(folder), "fork" if fork else "-"],
                               cwd=str(ROOT), stdout=subprocess.PIPE, text=True, start_new_session=True)
    return process, process.stdout.readline().strip()


def killed_owner(folder):
    """The id of an owner in `folder` whose process was killed."""
    process, owner_id = holder(folder)
    process.kill()
    process.wait()
    process.stdout.close()
    return owner_id


# What a sweep removes

@pytest.fixture(scope="module")
def two_owners():
    """(a dead owner's id, a live one's) in this process's owners folder."""
    live = owners.Owner(settings.OWNERS_FOLDER)
    yield killed_owner(settings.OWNERS_FOLDER), live.id
    live.release()


def named(owner, kind="unzip", place=None, suffix=""):
    task = hashlib.sha256(b"task").hexdigest()[:12]
    place = place or attempts._place(os.fspath(settings.OWNERS_FOLDER))
    return f".{kind}-{task}-{place}-{owner}-{'0' * 16}{suffix}"


RECORDED_TASK = "task-1"
RECORD = records.name_of(RECORDED_TASK)

OLD_FORM = ".unzip-" + "0" * 12 + "-0badc0de-4242-123456-" + "0" * 16
# (what, its name given the dead and the live owner, made as, age in days, removed)
CASES = [
    ("dead-owner-staging", lambda dead, live: named(dead), "tree", 0, True),
    ("dead-owner-part-file", lambda dead, live: named(dead, "download", suffix=".part"), "file", 0, True),
    ("live-owner-staging", lambda dead, live: named(live), "tree", 30, False),
    ("live-owner-part-file", lambda dead, live: named(live, "download", suffix=".part"), "file", 30, False),
    # No lock to test (another var/ of the same name, say): its owner cannot be seen from here.
    ("owner-not-here", lambda dead, live: named("f" * 16), "tree", 6, False),
    ("owner-not-here-past-any-time-limit", lambda dead, live: named("f" * 16), "tree", 8, True),
    # Another machine or var/: a lock there is not this one's to test.
    ("other-place", lambda dead, live: named(dead, place="0badc0de"), "tree", 6, False),
    ("other-place-past-any-time-limit", lambda dead, live: named(live, place="0badc0de"), "tree", 8, True),
    # Named by a pid, before owners held locks.
    ("old-form", lambda dead, live: OLD_FORM, "tree", 6, False),
    ("old-form-past-any-time-limit", lambda dead, live: OLD_FORM, "tree", 8, True),
    ("record", lambda dead, live: RECORD, "record", 6, False),
    ("old-record", lambda dead, live: RECORD, "record", 8, True),
    # A user's files named like records: only a record that proves it, by the task its name digests, goes.
    ("old-user-file", lambda dead, live: ".done-list.txt", "file", 8, False),
    ("old-user-file-named-like-a-record", lambda dead, live: ".done-" + "a" * 32, "file", 8, False),
    ("old-record-under-another-name", lambda dead, live: ".done-" + "a" * 32, "record", 8, False),
    ("old-record-folder", lambda dead, live: RECORD, "tree", 8, False),
    # A link named like a dead attempt's folder is removed as a link.
    ("dead-owner-link", lambda dead, live: named(dead), "link", 0, True),
    # Names that only look alike are the user's.
    ("user-folder", lambda dead, live: ".unzip-notes", "tree", 30, False),
    ("user-part-file", lambda dead, live: ".report.0123456789abcdef.part", "file", 30, False),
    ("no-token", lambda dead, live: named(dead)[:-16], "tree", 0, False),
]


@pytest.mark.parametrize("what, name_of, kind, age, removed", CASES, ids=[case[0] for case in CASES])
def test_a_sweep_removes_only_what_no_live_process_owns(tmp_path, two_owners, what, name_of, kind, age,
                                                        removed):
    name = name_of(*two_owners)
    root, outside = tmp_path / "root", tmp_path / "outside"
    root.mkdir()
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    (root / "visible.txt").write_text("visible")
    path = root / name
    if kind == "tree":
        (path / "a" / "b").mkdir(parents=True)
        (path / "a" / "b" / "c.txt").write_text("c")
        os.symlink(outside, path / "a" / "out")
    elif kind == "file":
        path.write_text("part")
    elif kind == "record":
        path.write_text(json.dumps({"task": RECORDED_TASK, "call": [], "identity": [1, 2], "result": None}))
    else:
        os.symlink(outside, path)
    then = time.time() - age * DAY
    os.utime(path, (then, then), follow_symlinks=False)

    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        # As a worker at its start does.
        swept = attempts.sweep(fd) + records.sweep(fd)
    finally:
        os.close(fd)

    assert swept == ([name] if removed else []), what
    assert os.path.lexists(path) is not removed, what
    assert sorted(os.listdir(outside)) == ["keep.txt"] and (root / "visible.txt").exists()


def test_an_owner_is_dead_once_its_process_is_whatever_its_children_do(tmp_path):
    """A pool process forked from its worker holds none of the worker's owners.

    Killed and not reaped yet (a zombie, as where nothing reaps orphans), the
    worker's owner is dead at once, though its forked child still runs."""
    process, owner_id = holder(tmp_path, fork=True)
    try:
        folder = tmp_path / owner_id
        assert owners.alive(folder) is True
        process.send_signal(signal.SIGKILL)
        deadline = time.monotonic() + 10
        while owners.alive(folder):
            assert time.monotonic() < deadline, "the owner outlived its process"
            time.sleep(0.01)
        with owners.judged(folder) as found:
            assert found == owners.DEAD
    finally:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        process.stdout.close()


@pytest.mark.parametrize("task_id", ["plain", "lone \ud800 surrogate", "../../etc/passwd", "x" * 1000, ""])
def test_any_task_id_gives_a_plain_name_of_known_length(task_id):
    name = attempts.staging_name("download", task_id, ".part")
    assert attempts.NAME.match(name) and len(name) < 100


def test_the_owner_is_this_process_and_follows_a_fork():
    place, mine = attempts.owner()
    folder = Path(settings.OWNERS_FOLDER)
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        os.write(write, json.dumps(attempts.owner()).encode())
        os._exit(0)
    os.waitpid(child, 0)
    forked = json.loads(os.read(read, 4096))
    os.close(read)
    os.close(write)
    assert forked[0] == place and forked[1] != mine
    # The child's own owner died with it; its exit left the parent's alive.
    assert owners.alive(folder / forked[1]) is False and owners.alive(folder / mine) is True


# An attempt killed while its threads write

MID_UNZIP = r"""
import os, threading
import django
django.setup()
from quop.files import archives
from quop.files.tasks import unzip

chunks = archives._member_chunks
def stalled(*args):
    for chunk in chunks(*args):
        yield chunk
        os.write(1, b"writing\n")  # one write: the threads' lines never mix
        threading.Event().wait()  # each thread stops mid-member, until the kill
archives._member_chunks = stalled
unzip.apply(["big.zip"], task_id="killed-mid-unzip")
"""


def test_an_unzip_killed_while_its_threads_write_leaves_what_a_sweep_removes(project):
    env, storage = project
    # Large enough for four threads: 8 MiB of zeros, a small archive.
    write_zip(storage / "big.zip", [member(f"m/{i}.bin", bytes(1 << 20)) for i in range(8)])
    child = subprocess.Popen([sys.executable, "-c", MID_UNZIP], cwd=str(ROOT), stdout=subprocess.PIPE,
                             env={**env, "QUOP_UNZIP_THREADS": "4"})
    stuck = threading.Timer(60, child.kill)
    stuck.start()
    try:
        for _ in range(4):
            assert child.stdout.readline() == b"writing\n"
        [staging] = [name for name in hidden(storage) if name.startswith(".unzip-")]
        assert len(list((storage / staging / "m").iterdir())) == 4
    finally:
        stuck.cancel()
        child.kill()
        child.wait()
        child.stdout.close()

    # The sweep a worker of the same folders makes at its start.
    fd = os.open(storage, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with override_settings(OWNERS_FOLDER=storage.parent / "owners"):
            assert attempts.sweep(fd) == [staging]
    finally:
        os.close(fd)
    assert sorted(os.listdir(storage)) == ["big.zip", "in"]


# An attempt that died right after the move

# Runs one attempt of a task under a given id, through Celery's tracer as a
# worker would; with "die", the process kills itself right after the attempt
# has moved its work into place.
ATTEMPT = r"""
import json, os, signal, sys
name, args, task_id, die = json.loads(sys.argv[1])
import django
django.setup()
from quop.files import archives, attempts, storage
from quop.files.tasks import download, unzip

if die:
    attempts.owner()  # its folder is renamed into place too, before the renames watched here
    def then_die(move):
        def moved(*args, **kwargs):
            move(*args, **kwargs)
            os.kill(os.getpid(), signal.SIGKILL)
        return moved
    archives.claim_and_move = then_die(archives.claim_and_move)
    storage.os.rename = then_die(storage.os.rename)

result = {"unzip": unzip, "download": download}[name].apply(args, task_id=task_id)
print(json.dumps({"state": result.state, "result": result.result if result.successful()
                  else [type(result.result).__name__, str(result.result)]}))
"""


def attempt(env, name, args, task_id, die=False):
    completed = subprocess.run(
        [sys.executable, "-c", ATTEMPT, json.dumps([name, args, task_id, die])],
        cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=120,
    )
    if die:
        assert completed.returncode == -signal.SIGKILL, completed.stderr
        return None
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.strip().splitlines()[-1])


@pytest.fixture
def project(tmp_path):
    env = project_env(tmp_path / "var", DJANGO_SETTINGS_MODULE="quop.settings")
    storage = tmp_path / "var" / "storage"
    storage.mkdir(parents=True)
    # The other folders a worker makes as it starts; the tasks here run without one.
    for folder in ("results", "broker/control"):
        (tmp_path / "var" / folder).mkdir(parents=True)
    write_zip(storage / "in" / "pack.zip", [member("a.txt", b"alpha"), member("b/c.txt", b"gamma")])
    return env, storage


BODY = b"the same bytes each time " * 1000


def the_task(name, http):
    """(args, the result a run that nothing interrupts returns, the destination)."""
    if name == "unzip":
        return ["in/pack.zip", "out/pack"], ["out/pack/a.txt", "out/pack/b/c.txt"], "out/pack"
    url = http.serve("same.bin", BODY)
    return ([url, "out/same.bin"],
            {"path": "out/same.bin", "bytes": len(BODY), "sha256": hashlib.sha256(BODY).hexdigest()},
            "out/same.bin")


@pytest.mark.parametrize("name", ["unzip", "download"])
def test_an_attempt_that_died_after_the_move_is_answered_with_its_result(project, name):
    env, storage = project
    with LocalHTTPServer() as http:
        args, expected, destination = the_task(name, http)
        attempt(env, name, args, "task-1", die=True)
        assert (storage / destination).exists()
        assert [p for p in hidden(storage) if p.startswith(".done-")], "the move was recorded first"

        again = attempt(env, name, args, "task-1")
        hits = list(http.server.hits)

    assert again == {"state": "SUCCESS", "result": expected}
    # Nothing fetched twice, and nothing left: the record went with the stored result.
    assert len(hits) == (1 if name == "download" else 0)
    assert hidden(storage) == []


@pytest.mark.parametrize("name, outcome", [
    # Someone else's files now stand there: the task does not claim them.
    ("unzip", {"state": "FAILURE", "result": ["DestinationExists",
                                              "the destination 'out/pack' already exists; delete it or choose another"]}),
    # A download replaces a file: it fetches again.
    ("download", None),
])
def test_a_destination_replaced_since_is_not_taken_for_the_earlier_work(project, name, outcome):
    env, storage = project
    with LocalHTTPServer() as http:
        args, expected, destination = the_task(name, http)
        attempt(env, name, args, "task-2", die=True)
        target = storage / destination
        os.rename(target, storage / "moved-away")
        if name == "unzip":
            target.mkdir()
        else:
            target.write_bytes(b"another file")

        again = attempt(env, name, args, "task-2")
        hits = list(http.server.hits)

    assert again == (outcome or {"state": "SUCCESS", "result": expected})
    assert len(hits) == (2 if name == "download" else 0)
    assert hidden(storage) == []


def test_another_task_with_the_same_call_is_not_answered_from_the_record(project):
    env, storage = project
    attempt(env, "unzip", ["in/pack.zip", "out/pack"], "task-3", die=True)
    other = attempt(env, "unzip", ["in/pack.zip", "out/pack"], "task-4")
    assert other["state"] == "FAILURE" and other["result"][0] == "DestinationExists"


# A worker killed after the result was stored and before the acknowledgement

# A solo worker that kills itself right after a task's result is stored and
# its record forgotten, before the message is acknowledged.
DIES_BEFORE_THE_ACK = r"""
import os, signal
from quop.celery import app
from quop.files.taskbase import FileTask

after_return = FileTask.after_return
def then_die(self, *args, **kwargs):
    after_return(self, *args, **kwargs)
    os.kill(os.getpid(), signal.SIGKILL)
FileTask.after_return = then_die
app.worker_main(["worker", "-Q", "quop", "--pool=solo", "--loglevel=INFO", "-n", "dies@%h",
                 "--without-mingle", "--without-gossip", "--without-heartbeat"])
"""


@pytest.mark.parametrize("name, backend", [("unzip", "file"), ("download", "file"), ("unzip", "redis")])
def test_a_task_whose_result_is_stored_is_not_run_again(project, tmp_path, request, name, backend):
    env, storage = project
    if backend == "redis":
        env = dict(env, CELERY_RESULT_BACKEND=f"{request.getfixturevalue('redis_url')}/11")
    read = results_store(env)
    with LocalHTTPServer() as http:
        args, expected, destination = the_task(name, http)
        [sent] = client(env, [(name, args)], wait=None)
        with open(tmp_path / "dies.log", "w") as log:
            dies = subprocess.run([sys.executable, "-c", DIES_BEFORE_THE_ACK], cwd=str(ROOT), env=env,
                                  stdout=log, stderr=subprocess.STDOUT, timeout=120)
        assert dies.returncode == -signal.SIGKILL, (tmp_path / "dies.log").read_text()
        [stored] = read([sent["id"]])
        assert stored["status"] == "SUCCESS" and stored["result"] == expected

        with Worker(env, tmp_path / "worker.log") as worker:
            # "received" comes first: wait for how the task ended.
            ended = [f"[{sent['id']}] {outcome}" for outcome in ("succeeded", "raised", "failed")]
            deadline = time.monotonic() + 60
            while not any(line in worker.log_text() for line in ended):
                assert time.monotonic() < deadline, worker.log_text()
                time.sleep(0.05)
            log = worker.log_text()
        hits = list(http.server.hits)

    # The stored result stays as the first attempt wrote it, and nothing ran twice.
    assert read([sent["id"]]) == [stored]
    assert len(hits) == (1 if name == "download" else 0)
    assert f"[{sent['id']}] succeeded" in log and "not run again" in log, log
    assert hidden(storage) == []


# Workers that die under their tasks

def test_the_next_attempt_removes_the_part_file_of_the_one_that_died(redis_url, tmp_path):
    """The worker stays up and only its pool process dies: no start-up sweep, the next attempt's.

    A user's week-old files named like records stay, at the top and beside the destination."""
    env = project_env(tmp_path / "var", QUOP_DOWNLOAD_TIMEOUT=120,
                      CELERY_BROKER_URL=f"{redis_url}/12", CELERY_RESULT_BACKEND=f"{redis_url}/13")
    storage = tmp_path / "var" / "storage"
    users = [".done-list.txt", "in/.done-2024.csv", "in/.done-q1"]
    (storage / "in").mkdir(parents=True)
    week_old = time.time() - 8 * DAY
    for name in users:
        (storage / name).write_text("the user's")
        os.utime(storage / name, (week_old, week_old))
    with LocalHTTPServer() as http, Worker(env, tmp_path / "worker.log", pool="prefork") as worker:
        http.serve("half.bin", BODY)
        [sent] = client(env, [("download", [http.url("first-breaks/half.bin"), "in/half.bin"])], wait=None)
        deadline = time.monotonic() + 60
        while not [p for p in hidden(storage) if p.endswith(".part")]:
            assert time.monotonic() < deadline, worker.log_text()
            time.sleep(0.05)
        [child] = worker.pool_processes()
        os.kill(child, signal.SIGKILL)

        [outcome] = client(env, ids=[sent["id"]])

    assert outcome.get("result", {}).get("bytes") == len(BODY), outcome
    assert (storage / "in" / "half.bin").read_bytes() == BODY
    assert hidden(storage) == sorted(users)


def test_a_worker_at_its_start_removes_what_dead_processes_left(tmp_path):
    storage, folder = tmp_path / "var" / "storage", tmp_path / "var" / "owners"
    live = owners.Owner(folder)
    place = attempts._place(str(folder))
    dead, alive = named(killed_owner(folder), place=place), named(live.id, place=place)
    for name in (dead, alive):
        (storage / name / "sub").mkdir(parents=True)
    with Worker(project_env(tmp_path / "var"), tmp_path / "worker.log") as worker:
        log = worker.log_text()
    live.release()
    assert os.listdir(storage) == [alive]
    assert f"removed from the storage root what tasks whose process is gone left: {dead}\n" in log


BURST = 120
SLOW_BYTES = 3 << 16  # three pieces 50 ms apart from /drip


def results_store(env):
    """A function from task ids to their stored states and results, for either result backend."""
    backend = env.get("CELERY_RESULT_BACKEND")
    if backend is None:
        folder = Path(env["QUOP_VAR_DIR"]) / "results"

        def read(ids):
            found = []
            for task_id in ids:
                try:
                    found.append(json.loads((folder / f"celery-task-meta-{task_id}").read_bytes()))
                except (FileNotFoundError, ValueError):
                    found.append(None)
            return found
        return read
    store = redis.Redis.from_url(backend)
    return lambda ids: [None if raw is None else json.loads(raw)
                        for raw in store.mget([f"celery-task-meta-{task_id}" for task_id in ids])]


def kill_at_a_quiet_moment(worker, quiet):
    """SIGKILL the worker's whole group, stopped first until `quiet()` says the moment is fit."""
    for _ in range(200):
        worker.signal_group(signal.SIGSTOP)
        if quiet is None or quiet():
            break
        worker.signal_group(signal.SIGCONT)
        time.sleep(0.01)
    worker.kill_group()


def stop_a_worker_mid_burst(env, tmp_path, how, within, quiet=None):
    """Send a burst of slow downloads; stop the worker (`how`) once 20 are done; start another.

    A kill waits for a moment `quiet` approves. Returns the seconds from the
    second worker's start to the last task's end.
    """
    storage = tmp_path / "var" / "storage"
    read = results_store(env)
    if not {"CELERY_BROKER_URL", "CELERY_RESULT_BACKEND"} <= set(env):
        # The embedded broker's and the result folders are a worker's to make (a sender makes
        # none): one ran here.
        with Worker(env, tmp_path / "folders.log"):
            pass
    with LocalHTTPServer() as http:
        url = http.url(f"drip/{SLOW_BYTES}")
        sent = client(env, [("download", [url, f"burst/{i}.bin"]) for i in range(BURST)], wait=None)
        ids = [s["id"] for s in sent]
        first = Worker(env, tmp_path / "first.log", name="first", pool="prefork", concurrency=4, session=True)
        with first:
            deadline = time.monotonic() + 60
            while len([p for p in (storage / "burst").glob("*.bin")]) < 20:
                assert time.monotonic() < deadline and first.process.poll() is None, first.log_text()
                time.sleep(0.02)
            if how == "kill":
                kill_at_a_quiet_moment(first, quiet)
            else:
                first.process.send_signal(signal.SIGTERM)
            first.process.wait(60)
        started = time.monotonic()
        with Worker(env, tmp_path / "second.log", name="second", pool="prefork", concurrency=4) as second:
            while True:
                states = read(ids)
                if all(state is not None and state["status"] in ("SUCCESS", "FAILURE") for state in states):
                    break
                assert time.monotonic() - started < within, (
                    f"{sum(1 for s in states if s and s['status'] == 'SUCCESS')} of {BURST} ended\n"
                    + second.log_text())
                time.sleep(0.2)
            took = time.monotonic() - started
    expected = {"bytes": SLOW_BYTES, "sha256": hashlib.sha256(b"d" * SLOW_BYTES).hexdigest()}
    assert [s["result"] if s["status"] != "SUCCESS" else "SUCCESS" for s in states] == ["SUCCESS"] * BURST
    assert [s["result"] for s in states] == [{"path": f"burst/{i}.bin", **expected} for i in range(BURST)]
    assert sorted(os.listdir(storage / "burst")) == sorted(f"{i}.bin" for i in range(BURST))
    assert hidden(storage) == []
    print(f"\n{how}: {BURST} of {BURST} ended {took:.1f} s after the second worker started, "
          f"{len(hidden(storage))} hidden files left")
    return took


@pytest.mark.parametrize("how", ["kill", "term"])
def test_on_redis_a_burst_survives_its_worker(redis_url, tmp_path, how):
    """On the default settings, killed at any moment: the held tasks are back once its lease is gone."""
    database = {"kill": 14, "term": 15}[how]
    env = project_env(tmp_path / "var", CELERY_BROKER_URL=f"{redis_url}/{database}",
                      CELERY_RESULT_BACKEND=f"{redis_url}/{database}")
    # Killed, its tasks wait out its lease (QUOP_REDIS_LEASE, 30 s by default) before another takes them.
    stop_a_worker_mid_burst(env, tmp_path, how, within=60)


@pytest.mark.parametrize("how", ["kill", "term"])
def test_on_the_embedded_broker_a_burst_survives_its_worker(tmp_path, how):
    """Killed, the worker's tasks go back to the queue once their owner is seen gone; stopped, at once."""
    stop_a_worker_mid_burst(project_env(tmp_path / "var"), tmp_path, how, within=60)
