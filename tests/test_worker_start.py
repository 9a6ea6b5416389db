"""What a worker started as plainly as `celery -A quop worker` chooses by itself: its name, its pool's size.

Each worker here runs on the embedded broker of its test's folder, and is
asked through `celery inspect`, as a user asks.
"""
import contextlib
import json
import os
import shutil
import socket
import subprocess
import sys

import pytest

from project_helpers import ROOT, celery, project_env, stop, wait_for


@contextlib.contextmanager
def started(env, log, *arguments, cpus=None):
    """`celery -A quop worker` with `arguments`, on the CPUs `cpus` (taskset) or every one, until ready."""
    command = [sys.executable, "-m", "celery", "-A", "quop", "worker", "--loglevel=INFO",
               "--without-mingle", "--without-gossip", "--without-heartbeat", *arguments]
    if cpus is not None:
        command = [shutil.which("taskset"), "-c", ",".join(map(str, cpus)), *command]
    with open(log, "w") as out:
        process = subprocess.Popen(command, cwd=str(ROOT), env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: " ready." in log.read_text() or process.poll() is not None, 120, log.read_text)
        assert process.poll() is None, log.read_text()
        yield process
    finally:
        stop(process)


def inspected(env, what, names):
    """{worker name: reply} of `celery inspect WHAT` asked of the workers `names`; it returns once they answered."""
    said = celery(env, "inspect", what, "--json", "--timeout", "10", "-d", ",".join(names))
    assert said.returncode == 0, said.stdout + said.stderr
    return json.loads(said.stdout)


# The CPUs this test allows the worker: two where the machine has more, else one.
ALLOWED = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
CPUS = ALLOWED[:2] if len(ALLOWED) > 2 else ALLOWED[:1]


@pytest.mark.skipif(len(ALLOWED) < 2 or shutil.which("taskset") is None,
                    reason="needs taskset and two CPUs or more")
@pytest.mark.parametrize("settings, arguments, processes", [
    ({}, [], len(CPUS)),
    ({"CELERY_WORKER_CONCURRENCY": "3"}, [], 3),
    ({"CELERY_WORKER_CONCURRENCY": "3"}, ["--concurrency=1"], 1),
], ids=["affinity", "variable", "option"])
def test_the_pool_has_a_process_for_each_cpu_the_worker_may_use(tmp_path, settings, arguments, processes):
    env = project_env(tmp_path / "var", **settings)
    with started(env, tmp_path / "worker.log", "-n", "pool@%h", *arguments, cpus=CPUS):
        [stats] = inspected(env, "stats", [f"pool@{socket.gethostname()}"]).values()
    assert stats["pool"]["max-concurrency"] == processes, stats["pool"]


def test_workers_started_without_a_name_each_answer_ping(tmp_path):
    env = project_env(tmp_path / "var")
    host = socket.gethostname()
    with started(env, tmp_path / "first.log", "--pool=solo") as first, \
            started(env, tmp_path / "second.log", "--pool=solo") as second, \
            started(env, tmp_path / "named.log", "--pool=solo", "-n", "celery@%h"):
        names = [f"quop-{first.pid}@{host}", f"quop-{second.pid}@{host}", f"celery@{host}"]
        answered = inspected(env, "ping", names)
    assert sorted(answered) == sorted(names)
