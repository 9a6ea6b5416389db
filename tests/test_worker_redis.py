"""The same project on a real Redis server, switched by the environment alone.

The test starts Debian's redis-server on 127.0.0.1 on a free port and stops
it. Where redis-server is missing the test is skipped, except in CI, which
installs it and must run this.
"""
import json
import os
import shutil
import signal
import subprocess
import time

import pytest
import redis

from project_helpers import (
    LocalHTTPServer,
    Worker,
    assert_progress_of_a_slow_download,
    client,
    free_port,
    project_env,
    run_the_three_tasks,
)


@pytest.fixture(scope="module")
def redis_url(tmp_path_factory):
    server = shutil.which("redis-server")
    if server is None:
        if os.environ.get("CI"):
            pytest.fail("redis-server is missing; .ci/run installs it with apt-get")
        pytest.skip("redis-server is not installed (apt-get install redis-server)")
    port = free_port()
    folder = tmp_path_factory.mktemp("redis")
    process = subprocess.Popen(
        [server, "--bind", "127.0.0.1", "--port", str(port), "--dir", str(folder),
         "--save", "", "--appendonly", "no", "--protected-mode", "yes"],
        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
    )
    connection = redis.Redis(host="127.0.0.1", port=port)
    deadline = time.monotonic() + 30
    while True:
        try:
            connection.ping()
            break
        except redis.ConnectionError:
            if process.poll() is not None or time.monotonic() > deadline:
                process.kill()
                pytest.fail(f"redis-server did not start on port {port}")
            time.sleep(0.1)
    try:
        yield f"redis://127.0.0.1:{port}"
    finally:
        connection.close()
        process.terminate()
        process.wait(30)


def test_a_task_waits_in_the_quop_list_then_a_worker_runs_it_and_the_others(redis_url, tmp_path):
    env = project_env(tmp_path / "var",
                      CELERY_BROKER_URL=f"{redis_url}/0", CELERY_RESULT_BACKEND=f"{redis_url}/1")
    broker = redis.Redis.from_url(f"{redis_url}/0")

    [sent] = client(env, [("delete_path", ["not-there"])], wait=None)

    # The route reached the broker: the message sits in the list named after the queue.
    waiting = broker.lrange("quop", 0, -1)
    assert len(waiting) == 1
    message = json.loads(waiting[0])
    assert (message["headers"]["task"], message["headers"]["id"]) == ("delete_path", sent["id"])
    assert message["content-type"] == "application/json"
    # Nothing of the embedded broker was used.
    assert not (tmp_path / "var" / "broker").exists()

    with LocalHTTPServer() as http, Worker(env, tmp_path / "worker.log"):
        [earlier] = client(env, ids=[sent["id"]])
        assert earlier.get("result") is False, earlier
        assert broker.llen("quop") == 0
        run_the_three_tasks(env, http, tmp_path / "var" / "storage")


def test_a_task_whose_worker_process_dies_is_delivered_again(redis_url, tmp_path):
    """Late acknowledgement with reject on worker loss: Redis hands the message out again."""
    env = project_env(tmp_path / "var", QUOP_DOWNLOAD_TIMEOUT=120,
                      CELERY_BROKER_URL=f"{redis_url}/2", CELERY_RESULT_BACKEND=f"{redis_url}/3")
    with LocalHTTPServer() as http, Worker(env, tmp_path / "worker.log", pool="prefork") as worker:
        http.serve("late.bin", b"second time lucky")
        [sent] = client(env, [("download", [http.url("first-stalls/late.bin"), "late.bin"])], wait=None)
        deadline = time.monotonic() + 60
        while "/first-stalls/late.bin" not in http.server.hits:
            assert time.monotonic() < deadline, worker.log_text()
            time.sleep(0.1)
        [child] = worker.pool_processes()
        os.kill(child, signal.SIGKILL)

        [outcome] = client(env, ids=[sent["id"]])

    assert outcome.get("result", {}).get("bytes") == len(b"second time lucky"), outcome
    assert http.server.hits.count("/first-stalls/late.bin") == 2
    assert (tmp_path / "var" / "storage" / "late.bin").read_bytes() == b"second time lucky"


def test_a_long_download_shows_its_progress_in_its_state(redis_url, tmp_path):
    env = project_env(tmp_path / "var",
                      CELERY_BROKER_URL=f"{redis_url}/4", CELERY_RESULT_BACKEND=f"{redis_url}/5")
    with LocalHTTPServer() as http, Worker(env, tmp_path / "worker.log"):
        assert_progress_of_a_slow_download(env, http, tmp_path / "var" / "storage")
