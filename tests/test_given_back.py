"""A message the embedded broker gives back is marked redelivered, as Kombu's Redis transport marks it.

Given back by a reject with requeue, by a connection that closes with it
unacknowledged (a warm stop), or by whoever finds its owner killed: the next
delivery carries headers["redelivered"] and delivery_info["redelivered"],
so that Celery's pattern of a task rejecting until it is redelivered ends,
and worker_deduplicate_successful_tasks skips a task that already succeeded.
The holders are real processes; the killed ones get SIGKILL.
"""
import json
import os
import subprocess
import sys
import uuid

import pytest
from kombu import Connection

from project_helpers import ROOT, TEST_TASKS, Worker, client, env_with_test_tasks, wait_for

HOLDER = r"""
import json, os, signal, sys
from kombu import Connection
from quop.broker import Transport

options, name, how = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
connection = Connection(transport=Transport, transport_options=options)
queue = connection.SimpleQueue(name)
message = queue.get(timeout=10)
print(json.dumps([message.headers.get("redelivered"), message.delivery_info.get("redelivered")]), flush=True)
if how == "reject with requeue":
    message.requeue()
elif how == "killed while holding it":
    os.kill(os.getpid(), signal.SIGKILL)
# And for each: the connection closes with what it still holds.
queue.close()
connection.close()
"""


def broker_options(folder):
    (folder / "control").mkdir(parents=True, exist_ok=True)
    return {"data_folder_in": str(folder), "data_folder_out": str(folder),
            "control_folder": str(folder / "control"), "polling_interval": 0.1}


@pytest.mark.parametrize("how", ["reject with requeue", "closed unacknowledged (a warm stop)",
                                 "killed while holding it"])
def test_a_message_given_back_comes_again_marked_redelivered(tmp_path, how):
    options = broker_options(tmp_path / "broker")
    # A name of its own: Kombu keeps the exchanges a process declared in one state for every folder.
    name = f"given-{uuid.uuid4().hex}"
    with Connection(transport="quop.broker:Transport", transport_options=options) as connection:
        queue = connection.SimpleQueue(name)
        queue.put({"n": 1}, headers={"mine": "kept"})
        holder = subprocess.run([sys.executable, "-c", HOLDER, json.dumps(options), name, how], cwd=str(ROOT),
                                env={**os.environ, "PYTHONPATH": str(ROOT)}, capture_output=True, text=True,
                                timeout=60)
        assert holder.returncode == (-9 if how == "killed while holding it" else 0), holder.stderr
        assert json.loads(holder.stdout) in ([None, False], [None, None])  # first delivery

        again = queue.get(timeout=10)
        assert again.payload == {"n": 1}
        assert (again.headers.get("redelivered"), again.delivery_info.get("redelivered")) == (True, True)
        assert again.headers["mine"] == "kept"
        again.ack()
        queue.close()
    broker = tmp_path / "broker"
    # Nothing left over; .stamp holds the folder's last message stamp.
    assert [p.name for p in broker.iterdir() if p.is_file() and p.name != ".stamp"] == []
    assert list(broker.glob(".taken/*/*.msg")) == []


@pytest.fixture
def env(tmp_path):
    return env_with_test_tasks(tmp_path / "var")


def test_a_task_rejecting_until_it_is_redelivered_succeeds_on_its_second_run(tmp_path, env):
    runs = tmp_path / "runs"
    with Worker(env, tmp_path / "worker.log", include=TEST_TASKS):
        [outcome] = client(env, [("test.reject_until_redelivered", [str(runs)])], wait=20)
    assert outcome.get("result") == "second-pass", outcome
    assert runs.read_text().split() == ["False", "True"]


def test_a_task_whose_worker_died_after_it_succeeded_is_not_run_again_with_deduplication(tmp_path, env):
    env["QUOP_TEST_DEDUPLICATE"] = "1"
    runs = tmp_path / "runs"
    first = Worker(env, tmp_path / "first.log", name="first", include=TEST_TASKS)
    with first:
        [sent] = client(env, [("test.succeed_then_die", [str(runs)])], wait=None)
        # Killed by the task's success handler: the result is stored, the message not acknowledged.
        first.process.wait(60)
    assert first.process.returncode == -9, first.log_text()
    with Worker(env, tmp_path / "second.log", name="second", include=TEST_TASKS) as second:
        wait_for(lambda: "already completed successfully" in second.log_text()
                 or runs.read_text().count("\n") > 1, 30, second.log_text)
        [outcome] = client(env, ids=[sent["id"]], wait=10)
    assert runs.read_text().split() == ["False"], second.log_text()
    assert outcome.get("result") == "done", outcome
    assert list((tmp_path / "var" / "broker").glob("**/*.msg")) == []
