"""Poison messages: time limits and the cap on restarts, through a real prefork worker.

A task input that kills its worker process each time must end as a clear
failure after QUOP_TASK_MAX_STARTS starts, not run for ever; a task past its
soft time limit stops with a documented error and leaves nothing behind.
"""
import math
import os
import signal
import time

import pytest
import redis

from project_helpers import LocalHTTPServer, Worker, client, project_env
from test_worker_redis import redis_url  # noqa: F401 (a fixture)


def counters(store):
    return store.keys("quop-starts-*")


def test_a_message_whose_process_dies_at_each_start_fails_after_the_allowed_starts(redis_url, tmp_path):
    env = project_env(tmp_path / "var", QUOP_TASK_MAX_STARTS=2, QUOP_DOWNLOAD_TIMEOUT=120,
                      CELERY_BROKER_URL=f"{redis_url}/6", CELERY_RESULT_BACKEND=f"{redis_url}/7")
    results = redis.Redis.from_url(f"{redis_url}/7")
    storage = tmp_path / "var" / "storage"
    with LocalHTTPServer() as http, Worker(env, tmp_path / "worker.log", pool="prefork") as worker:
        # The input: a download that hangs, and a process that dies under it each time,
        # as it would from running out of memory, each time with its part file written.
        [sent] = client(env, [("download", [http.url("stall"), "poison/poison.bin"])], wait=None)
        killed, parts = 0, set()
        deadline = time.monotonic() + 120
        while True:
            [outcome] = client(env, ids=[sent["id"]], wait=0.2)
            if outcome.get("error") != "TimeoutError":
                break
            assert time.monotonic() < deadline, worker.log_text()
            written = set(storage.glob("poison/.download-*.part"))
            if written - parts:
                assert counters(results), "a running task has its start counted"
                for child in worker.pool_processes():
                    os.kill(child, signal.SIGKILL)
                killed += 1
                parts |= written
        log = worker.log_text()

    assert outcome.get("error") == "TaskAbandoned", outcome
    assert outcome["message"].startswith(
        f"task 'download' (id {sent['id']}) has started 2 times without finishing, QUOP_TASK_MAX_STARTS=2")
    assert "see the worker's log" in outcome["message"]
    # Two starts reached the server; the third delivery failed without running.
    assert http.server.hits.count("/stall") == killed == 2
    assert log.count("Process 'ForkPoolWorker") == 2, log
    assert counters(results) == []
    # The last attempt's part file went with the one that gave up.
    assert len(parts) == 2 and list((storage / "poison").iterdir()) == []


def test_finished_tasks_leave_no_count_behind(redis_url, tmp_path):
    env = project_env(tmp_path / "var",
                      CELERY_BROKER_URL=f"{redis_url}/8", CELERY_RESULT_BACKEND=f"{redis_url}/9")
    with Worker(env, tmp_path / "worker.log", pool="prefork"):
        outcomes = client(env, [("delete_path", ["nothing"]), ("unzip", ["../outside.zip"])])
    assert [o.get("result", o.get("error")) for o in outcomes] == [False, "PathRefused"]
    assert counters(redis.Redis.from_url(f"{redis_url}/9")) == []


def test_a_task_past_its_soft_time_limit_stops_with_an_error_and_leaves_nothing(tmp_path):
    var = tmp_path / "var"
    # Long enough for a slow machine to look at the count before the limit.
    env = project_env(var, QUOP_TASK_SOFT_TIME_LIMIT=5, QUOP_TASK_TIME_LIMIT=30, QUOP_DOWNLOAD_TIMEOUT=120)

    def counted():
        return [p.name for p in (var / "results").iterdir() if p.name.startswith("quop-starts-")]

    with LocalHTTPServer() as http, Worker(env, tmp_path / "worker.log", pool="prefork") as worker:
        started = time.monotonic()
        [sent] = client(env, [("download", [http.url("stall"), "slow/file.bin"])], wait=None)
        while not http.server.hits:
            assert time.monotonic() - started < 60, worker.log_text()
            time.sleep(0.05)
        # The file backend counts the start too, as a file in the results folder.
        # Stopped, the pool process cannot reach its soft limit (and remove the
        # count) while the folder is looked at.
        pool = worker.pool_processes()
        for child in pool:
            os.kill(child, signal.SIGSTOP)
        try:
            assert len(counted()) == 1
        finally:
            for child in pool:
                os.kill(child, signal.SIGCONT)
        [outcome] = client(env, ids=[sent["id"]])
        took = time.monotonic() - started

    assert outcome.get("error") == "TaskTimedOut", outcome
    assert outcome["message"].startswith(
        f"task 'download' (id {sent['id']}) ran past its soft time limit of 5 seconds and was stopped")
    assert "QUOP_TASK_SOFT_TIME_LIMIT" in outcome["message"]
    assert took < 20
    assert http.server.hits == ["/stall"]
    # No part file, and the count is gone.
    assert [p.name for p in (var / "storage").rglob("*") if p.is_file()] == []
    assert counted() == []


def test_a_task_past_its_hard_time_limit_is_killed_and_not_run_again(redis_url, tmp_path):
    env = project_env(tmp_path / "var", QUOP_TASK_SOFT_TIME_LIMIT=1, QUOP_TASK_TIME_LIMIT=3,
                      QUOP_DOWNLOAD_TIMEOUT=120,
                      CELERY_BROKER_URL=f"{redis_url}/10", CELERY_RESULT_BACKEND=f"{redis_url}/11")
    with LocalHTTPServer() as http, Worker(env, tmp_path / "worker.log", pool="prefork") as worker:
        [sent] = client(env, [("download", [http.url("stall"), "stuck.bin"])], wait=None)
        deadline = time.monotonic() + 60
        while not http.server.hits:
            assert time.monotonic() < deadline, worker.log_text()
            time.sleep(0.05)
        # A stopped process cannot act on its soft limit: only the hard one ends it.
        for child in worker.pool_processes():
            os.kill(child, signal.SIGSTOP)
        [outcome] = client(env, ids=[sent["id"]], wait=30)
        [after] = client(env, [("delete_path", ["nothing"])])

    assert (outcome.get("error"), outcome.get("message")) == ("TimeLimitExceeded", "TimeLimitExceeded(3.0,)")
    assert after.get("result") is False
    assert http.server.hits == ["/stall"]


# Limits a sender may put on a message, past the bounds the environment has.
UNBOUNDED_LIMITS = [
    {"soft_time_limit": math.inf},
    {"soft_time_limit": 1e30},
    {"soft_time_limit": -1},
    {"soft_time_limit": math.nan},
    {"time_limit": math.inf, "soft_time_limit": 60},
    {"time_limit": 604801},
]


def test_time_limits_from_the_sender_are_bounded_at_the_worker(tmp_path):
    env = project_env(tmp_path / "var", QUOP_DOWNLOAD_TIMEOUT=120)
    with LocalHTTPServer() as http, Worker(env, tmp_path / "worker.log", pool="prefork") as worker:
        refused = client(env, [("download", [http.url("stall"), f"never/{n}.bin"], {}, limits)
                               for n, limits in enumerate(UNBOUNDED_LIMITS)])
        # A limit within the bounds still holds, and the pool survived the others.
        [bounded] = client(env, [("download", [http.url("stall"), "slow.bin"], {}, {"soft_time_limit": 1})])
        log = worker.log_text()

    for limits, outcome in zip(UNBOUNDED_LIMITS, refused):
        assert outcome.get("error") == "TimeLimitRefused", (limits, outcome, log)
        assert outcome["message"].startswith(f"task 'download' (id {outcome['id']}) was sent with the "
                                             "time limits "), outcome
        assert "at most 604800 seconds (a week)" in outcome["message"]
    assert bounded.get("error") == "TaskTimedOut", (bounded, log)
    # Refused before anything was fetched.
    assert http.server.hits == ["/stall"]
