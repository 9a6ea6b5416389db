"""Owners, alive while they hold their lock: seen from other PID namespaces, and where no lock can be had.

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
from collections import Counter
from contextlib import ExitStack

import pytest

from project_helpers import ROOT, LocalHTTPServer, Worker, client, project_env, wait_for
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
