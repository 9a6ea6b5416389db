"""sentinel:// broker URLs: Kombu's Sentinel transport, given the master's name by QUOP_REDIS_SENTINEL_MASTER.

A real Redis server and a real sentinel watching it (Debian's redis-server,
on 127.0.0.1 on free ports); a worker and a sender find the master through
the sentinel.
"""
import json
import os
import secrets
import shutil
import socket
import subprocess
from contextlib import contextmanager

import pytest

from project_helpers import Worker, celery, client, free_port, project_env, wait_for
from test_redis_owners import redis_server


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), 1).close()
        return True
    except OSError:
        return False


@contextmanager
def sentinel(folder, port, master, password):
    # The sentinel rewrites its configuration file: one of its own.
    config = folder / "sentinel.conf"
    config.write_text(f"port {port}\nbind 127.0.0.1\ndir {folder}\nsentinel monitor quopmaster 127.0.0.1 {master} 1\n"
                      f"sentinel auth-pass quopmaster {password}\n")
    process = subprocess.Popen([shutil.which("redis-server"), str(config), "--sentinel"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: process.poll() is not None or listening(port), 30, lambda: "the sentinel did not start")
        assert process.poll() is None, "the sentinel stopped at start"
        yield
    finally:
        process.terminate()
        process.wait(30)


@pytest.fixture
def sentinel_urls(tmp_path):
    if shutil.which("redis-server") is None:
        if os.environ.get("CI"):
            pytest.fail("redis-server is missing; .ci/run installs it with apt-get")
        pytest.skip("redis-server is not installed (apt-get install redis-server)")
    master, watching, password = free_port(), free_port(), secrets.token_urlsafe(12)
    for name in ("master", "sentinel"):
        (tmp_path / name).mkdir()
    with redis_server(tmp_path / "master", master, "--requirepass", password), \
            sentinel(tmp_path / "sentinel", watching, master, password):
        # A list, as for several sentinels; the one that is down after it (redis-py
        # retries a sentinel that is down for seconds at every new connection).
        # The password is the master's.
        yield password, (f"sentinel://:{password}@127.0.0.1:{watching}/DB;"
                         f"sentinel://:{password}@127.0.0.1:{free_port()}/DB")


def test_a_worker_and_a_sender_find_the_master_through_its_sentinels(sentinel_urls, tmp_path):
    password, urls = sentinel_urls
    # The results through them too, in another database.
    env = project_env(tmp_path / "var", CELERY_BROKER_URL=urls.replace("DB", "0"),
                      CELERY_RESULT_BACKEND=urls.replace("DB", "1"), QUOP_REDIS_SENTINEL_MASTER="quopmaster")
    [sent] = client(env, [("delete_path", ["not-there"])], wait=None)
    with Worker(env, tmp_path / "worker.log"):
        [done] = client(env, ids=[sent["id"]])
        # The list, URL by URL, in the worker's statistics.
        stats = celery(env, "inspect", "stats", "--json", "--timeout", "1")
    assert done.get("result") is False, done
    assert stats.returncode == 0, stats.stderr
    [shown] = json.loads(stats.stdout).values()
    assert shown["broker"]["transport"] == "sentinel"
    assert password not in stats.stdout
