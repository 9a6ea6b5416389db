"""Workers in separate PID namespaces of one host on one broker folder, as containers sharing var/.

Each worker runs under `unshare --pid --fork --mount-proc`: its process ids
and its /proc are its own, so the other sees nothing of it but the folder.
"""
import os
import shutil
import signal
import subprocess
import time
from collections import Counter
from contextlib import ExitStack

import pytest

from project_helpers import LocalHTTPServer, Worker, client, project_env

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


def wait_for(condition, seconds, why):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, why()
        time.sleep(0.05)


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
