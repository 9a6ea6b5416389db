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
import time
from pathlib import Path

import pytest
import redis
from django.conf import settings

if not settings.configured:
    settings.configure(INSTALLED_APPS=[])

from quop.broker.owner import host_name, owner_alive  # noqa: E402
from quop.files import attempts  # noqa: E402
from project_helpers import ROOT, LocalHTTPServer, Worker, client, member, project_env, write_zip  # noqa: E402
from test_worker_redis import redis_url  # noqa: E402,F401 (a fixture)

DAY = 86400


def hidden(folder):
    """Every hidden entry below `folder`, as paths relative to it."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob(".*"))


# What a sweep removes

@pytest.fixture(scope="module")
def dead_process():
    """(pid, start time) of a process that has ended."""
    process = subprocess.Popen(["sleep", "30"])
    start = attempts.start_time(process.pid)
    process.kill()
    process.wait()
    return process.pid, start


def named(kind="unzip", place=None, pid=None, start=None, suffix=""):
    mine, my_pid, my_start = attempts.owner()
    task = hashlib.sha256(b"task").hexdigest()[:12]
    return (f".{kind}-{task}-{place or mine}-{my_pid if pid is None else pid}-"
            f"{my_start if start is None else start}-{'0' * 16}{suffix}")


# (what, its name given the dead process's pid and start time, made as, age in days, removed)
CASES = [
    ("dead-owner-staging", lambda pid, start: named(pid=pid, start=start), "tree", 0, True),
    ("dead-owner-part-file", lambda pid, start: named("download", pid=pid, start=start, suffix=".part"),
     "file", 0, True),
    ("live-owner-staging", lambda pid, start: named(), "tree", 30, False),
    ("live-owner-part-file", lambda pid, start: named("download", suffix=".part"), "file", 30, False),
    # The pid is alive, but it is another process than the one that wrote.
    ("reused-pid", lambda pid, start: named(start=attempts.owner()[2] + 1), "tree", 0, True),
    # Another machine, container or user: its owner cannot be seen from here.
    ("other-place", lambda pid, start: named(place="0badc0de", pid=pid, start=start), "tree", 6, False),
    ("other-place-past-any-time-limit", lambda pid, start: named(place="0badc0de"), "tree", 8, True),
    ("record", lambda pid, start: ".done-" + "a" * 32, "file", 6, False),
    ("old-record", lambda pid, start: ".done-" + "a" * 32, "file", 8, True),
    # A link named like a dead attempt's folder is removed as a link.
    ("dead-owner-link", lambda pid, start: named(pid=pid, start=start), "link", 0, True),
    # Names that only look alike are the user's.
    ("user-folder", lambda pid, start: ".unzip-notes", "tree", 30, False),
    ("user-part-file", lambda pid, start: ".report.0123456789abcdef.part", "file", 30, False),
    ("no-token", lambda pid, start: named(pid=pid, start=start)[:-16], "tree", 0, False),
]


@pytest.mark.parametrize("what, name_of, kind, age, removed", CASES, ids=[case[0] for case in CASES])
def test_a_sweep_removes_only_what_no_live_process_owns(tmp_path, dead_process, what, name_of, kind, age,
                                                        removed):
    name = name_of(*dead_process)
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
    else:
        os.symlink(outside, path)
    then = time.time() - age * DAY
    os.utime(path, (then, then), follow_symlinks=False)

    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        swept = attempts.sweep(fd)
    finally:
        os.close(fd)

    assert swept == ([name] if removed else []), what
    assert os.path.lexists(path) is not removed, what
    assert sorted(os.listdir(outside)) == ["keep.txt"] and (root / "visible.txt").exists()


def test_an_owner_that_died_and_is_not_reaped_yet_is_gone(tmp_path):
    """The pool processes of a worker killed whole stay zombies where nothing reaps orphans.

    Neither its work in progress nor the broker's messages it took are its own any more."""
    process = subprocess.Popen(["sleep", "30"])
    try:
        start = attempts.start_time(process.pid)
        taker = f"{process.pid}-{start}@{host_name()}"
        assert owner_alive(taker) is True
        os.kill(process.pid, signal.SIGKILL)
        while b") Z " not in Path(f"/proc/{process.pid}/stat").read_bytes():
            time.sleep(0.01)
        assert owner_alive(taker) is False
        name = named(pid=process.pid, start=start)
        (tmp_path / name).mkdir()
        fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            assert attempts.sweep(fd) == [name]
        finally:
            os.close(fd)
    finally:
        process.wait()


@pytest.mark.parametrize("task_id", ["plain", "lone \ud800 surrogate", "../../etc/passwd", "x" * 1000, ""])
def test_any_task_id_gives_a_plain_name_of_known_length(task_id):
    name = attempts.staging_name("download", task_id, ".part")
    assert attempts.NAME.match(name) and len(name) < 100


def test_the_owner_is_this_process_and_follows_a_fork():
    place, pid, start = attempts.owner()
    assert pid == os.getpid() and start == attempts.start_time(pid) > 0
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        os.write(write, json.dumps([attempts.owner(), attempts.start_time(os.getpid())]).encode())
        os._exit(0)
    os.waitpid(child, 0)
    forked, forked_start = json.loads(os.read(read, 4096))
    os.close(read)
    os.close(write)
    assert forked == [place, child, forked_start]


# An attempt that died right after the move

# Runs one attempt of a task under a given id, through Celery's tracer as a
# worker would; with "die", the process kills itself right after the attempt
# has moved its work into place.
ATTEMPT = r"""
import json, os, signal, sys
name, args, task_id, die = json.loads(sys.argv[1])
import django
django.setup()
from quop.files import archives, storage
from quop.files.tasks import download, unzip

if die:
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
    """The worker stays up and only its pool process dies: no start-up sweep, the next attempt's."""
    env = project_env(tmp_path / "var", QUOP_DOWNLOAD_TIMEOUT=120,
                      CELERY_BROKER_URL=f"{redis_url}/12", CELERY_RESULT_BACKEND=f"{redis_url}/13")
    storage = tmp_path / "var" / "storage"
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
    assert hidden(storage) == []


def test_a_worker_at_its_start_removes_what_dead_processes_left(tmp_path, dead_process):
    storage = tmp_path / "var" / "storage"
    pid, start = dead_process
    dead, alive = named(pid=pid, start=start), named(start=attempts.start_time(os.getpid()))
    for name in (dead, alive):
        (storage / name / "sub").mkdir(parents=True)
    with Worker(project_env(tmp_path / "var"), tmp_path / "worker.log") as worker:
        log = worker.log_text()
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


def no_fetch_in_flight(env):
    """Whether Kombu's Redis transport, with the worker stopped, has recorded all it popped.

    It takes a message with BRPOP and records it as unacknowledged with a
    second command: a worker killed between the two loses that message for
    good, whatever the visibility timeout: Kombu's limit, not this project's
    (killed while a fetch was in flight, three runs in six lost one task
    each). With the four messages of the four pool processes recorded, the
    worker has no room left and no fetch outstanding.
    """
    broker = redis.Redis.from_url(env["CELERY_BROKER_URL"])
    return lambda: broker.hlen("unacked") == 4


@pytest.mark.parametrize("how", ["kill", "term"])
def test_on_redis_a_burst_survives_its_worker(redis_url, tmp_path, how):
    """Killed, the worker's tasks come back after the visibility timeout; stopped, at once."""
    database = {"kill": 14, "term": 15}[how]
    env = project_env(tmp_path / "var", QUOP_REDIS_VISIBILITY_TIMEOUT=30, QUOP_TASK_SOFT_TIME_LIMIT=20,
                      QUOP_TASK_TIME_LIMIT=25, CELERY_BROKER_URL=f"{redis_url}/{database}",
                      CELERY_RESULT_BACKEND=f"{redis_url}/{database}")
    # The tasks of the killed worker wait 30 s, and a worker looks for them every 10 s.
    stop_a_worker_mid_burst(env, tmp_path, how, within=60, quiet=no_fetch_in_flight(env))


@pytest.mark.parametrize("how", ["kill", "term"])
def test_on_the_embedded_broker_a_burst_survives_its_worker(tmp_path, how):
    """Killed, the worker's tasks go back to the queue once their owner is seen gone; stopped, at once."""
    stop_a_worker_mid_burst(project_env(tmp_path / "var"), tmp_path, how, within=60)
