"""Owners, alive while they hold their lock: seen from other PID namespaces, where no lock can be had,
and in a folder where someone planted links.

Workers and sweeps run under `unshare --pid --fork --mount-proc`, as in
containers of one host sharing var/: their process ids and their /proc are
their own, so the others see nothing of them but the folders.
"""
import os
import json
import shutil
import signal
import subprocess
import sys
import time
from collections import Counter
from contextlib import ExitStack

import pytest

from project_helpers import ROOT, LocalHTTPServer, Worker, celery, client, project_env, wait_for
from quop import owners
from quop.files import attempts

DRIP = 64 << 10
NAMESPACED = ["unshare", "--pid", "--fork", "--mount-proc"]


@pytest.fixture(scope="module")
def namespaced():
    """The prefix that runs a process in a PID namespace of its own; skipped where it cannot run."""
    why = None
    if os.geteuid() != 0:
        why = "needs root, for unshare --pid --mount-proc"
    elif shutil.which("unshare") is None:
        why = "no unshare (util-linux)"
    else:
        tried = subprocess.run([*NAMESPACED, "true"], capture_output=True, text=True)
        if tried.returncode != 0:
            why = f"unshare --pid cannot run here: {tried.stderr.strip()}"
    if why:
        if os.environ.get("CI") == "true":
            pytest.fail(why)
        pytest.skip(why)
    return NAMESPACED


def test_workers_in_two_pid_namespaces_share_a_burst_and_return_a_killed_ones_messages(tmp_path, namespaced):
    env = project_env(tmp_path / "var", QUOP_DOWNLOAD_TIMEOUT=120)
    with LocalHTTPServer() as http, ExitStack() as stack:
        a, b = (stack.enter_context(Worker(env, tmp_path / f"{name}.log", name=name, pool="prefork",
                                           concurrency=2, session=True, prefix=namespaced))
                for name in ("a", "b"))
        # About 0.25 s each, on a path of its own: every look for dead owners
        # (once a second in each worker) falls while the other holds some.
        burst = [("download", [http.url(f"drip/{4 * DRIP + n}"), f"burst/{n}.bin"]) for n in range(24)]
        outcomes = client(env, burst, wait=60)
        runs = Counter(http.server.hits)
        returned_while_alive = [w.log_text().count("whose reader is gone") for w in (a, b)]

        # Then a dies whole with two tasks running, b stopped meanwhile so that a takes both.
        for n in range(2):
            http.serve(f"slow{n}", b"s" * 1000)
        hits = len(http.server.hits)
        b.signal_group(signal.SIGSTOP)
        stalled = client(env, [("download", [http.url(f"first-stalls/slow{n}"), f"slow/{n}.bin"])
                               for n in range(2)], wait=None)
        wait_for(lambda: len(http.server.hits) == hits + 2, 30, a.log_text)
        a.kill_group()
        b.signal_group(signal.SIGCONT)
        after_kill = client(env, ids=[o["id"] for o in stalled], wait=30)
        log = b.log_text()

    assert [o.get("result", o).get("bytes") for o in outcomes] == [4 * DRIP + n for n in range(24)], outcomes
    # No task ran twice: each path was fetched once, and neither worker returned the other's messages.
    assert [path for path, count in runs.items() if count > 1] == []
    assert returned_while_alive == [0, 0]
    assert [o.get("result", o).get("bytes") for o in after_kill] == [1000, 1000], after_kill
    assert "2 message(s) whose reader is gone are back in their queues" in log


SWEEP = r"""
import json, os, sys
from django.conf import settings
settings.configure(INSTALLED_APPS=[], OWNERS_FOLDER=sys.argv[2])
from quop.files import attempts
print(json.dumps(attempts.sweep(os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY))))
"""


def run(*command, env=None):
    completed = subprocess.run(list(command), cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    return completed


def test_a_sweep_in_another_pid_namespace_removes_what_a_dead_owner_left_and_nothing_of_a_live_one(
        tmp_path, namespaced):
    root, folder = tmp_path / "storage", tmp_path / "owners"
    root.mkdir()
    live = owners.Owner(folder)
    dying = subprocess.Popen([sys.executable, "-c", "import sys, time; from quop.owners import Owner; "
                              "print(Owner(sys.argv[1]).id, flush=True); time.sleep(60)", str(folder)],
                             cwd=str(ROOT), stdout=subprocess.PIPE, text=True)
    dead = dying.stdout.readline().strip()
    dying.kill()
    dying.wait()
    dying.stdout.close()
    place = attempts._place(str(folder))
    names = {owner: f".unzip-{'0' * 12}-{place}-{owner}-{'0' * 16}" for owner in (live.id, dead)}
    for name in names.values():
        (root / name).mkdir()
    try:
        swept = run(*namespaced, sys.executable, "-c", SWEEP, str(root), str(folder))
    finally:
        live.release()
    assert json.loads(swept.stdout) == [names[dead]]
    assert sorted(p.name for p in root.iterdir()) == [names[live.id]]


NO_LOCKS = r"""
import errno, fcntl, logging, sys
logging.basicConfig(format="%(message)s")
def refused(*args):
    raise OSError(errno.ENOLCK, "No locks available")
fcntl.flock = refused
from quop import owners
first, second = owners.Owner(sys.argv[1]), owners.Owner(sys.argv[1])
with owners.judged(first.folder) as found:
    print(found)
"""


def test_a_folder_without_locks_is_said_once_and_its_owners_are_never_taken_for_dead(tmp_path):
    completed = run(sys.executable, "-c", NO_LOCKS, str(tmp_path))
    assert completed.stdout.strip() == owners.ALIVE
    [line] = completed.stderr.splitlines()
    assert line == (f"{tmp_path} has no file locks (No locks available): what a killed process held there "
                    "is not given back by itself; keep this folder on a local filesystem")


# Every flock fails as on a filesystem without locks (an NFS mount with nolock, say).
NO_FLOCK = r"""
#include <errno.h>
int flock(int fd, int operation) { (void)fd; (void)operation; errno = ENOLCK; return -1; }
"""


@pytest.fixture(scope="module")
def no_flock(tmp_path_factory):
    """A library that, preloaded, makes every flock fail with ENOLCK."""
    if shutil.which("cc") is None:
        pytest.skip("no C compiler for the preloaded flock")
    folder = tmp_path_factory.mktemp("no-flock")
    (folder / "no_flock.c").write_text(NO_FLOCK)
    run("cc", "-shared", "-fPIC", "-o", str(folder / "no_flock.so"), str(folder / "no_flock.c"))
    return str(folder / "no_flock.so")


def test_a_worker_and_a_sender_without_locks_carry_on_as_the_warning_says(tmp_path, no_flock):
    # After what a sanitized run preloads, whose runtime must come first.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), no_flock]))
    env = project_env(tmp_path / "var", LD_PRELOAD=preload)
    with Worker(env, tmp_path / "worker.log") as worker:
        sent = celery(env, "call", "delete_path", "--args", '["nothing"]')
        [outcome] = client(env, ids=[sent.stdout.strip()], wait=30)
        log = worker.log_text()

    assert sent.returncode == 0 and outcome.get("result") is False, (sent.stderr, outcome, log[-3000:])
    assert "Traceback" not in log + sent.stderr
    # Said once by each, the whole broker folder being on one filesystem.
    for said in (log, sent.stderr):
        [line] = [line for line in said.splitlines() if "has no file locks" in line]
        assert "No locks available" in line and "keep this folder on a local filesystem" in line


def test_a_link_planted_among_the_owners_is_never_followed(tmp_path):
    var, outside = tmp_path / "var", tmp_path / "outside"
    (var / "owners").mkdir(parents=True)
    outside.mkdir()
    (outside / "lock").write_text("not the worker's")
    # Named as an owner, and old enough for a worker's start to remove a dead one.
    planted = var / "owners" / ("0" * 16)
    planted.symlink_to(outside, target_is_directory=True)
    week_ago = time.time() - 8 * 86400
    os.utime(planted, (week_ago, week_ago), follow_symlinks=False)

    with Worker(project_env(var), tmp_path / "worker.log") as worker:
        [outcome] = client(worker.env, [("delete_path", ["nothing"])])

    assert outcome.get("result") is False, outcome
    assert (outside / "lock").read_text() == "not the worker's"
    assert os.readlink(planted) == str(outside)
