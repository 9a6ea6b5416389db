"""The same project on a real RabbitMQ node, switched by the environment alone.

The module starts one rabbitmq-server node on loopback (see rabbitmq_nodes)
and gives each test a virtual host of its own. Where rabbitmq-server is
missing the tests are skipped, except in CI, which installs it and must run
them.
"""
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import RUN_NOTES
from project_helpers import (
    ROOT,
    LocalHTTPServer,
    Worker,
    assert_progress_of_a_slow_download,
    celery,
    client,
    project_env,
    run_the_three_tasks,
    wait_for,
)
from rabbitmq_nodes import Cluster, missing
from test_redelivery import stop_a_worker_mid_burst


def start_rabbitmq(size):
    reason = missing()
    if reason:
        if os.environ.get("CI"):
            pytest.fail(f"{reason}; .ci/run installs it with apt-get")
        pytest.skip(reason)
    return Cluster(size)


@pytest.fixture(scope="module")
def rabbitmq():
    with start_rabbitmq(1) as node:
        yield node


def test_a_task_waits_in_the_quorum_queue_then_a_worker_runs_it_and_the_others(rabbitmq, tmp_path):
    env = project_env(tmp_path / "var", CELERY_BROKER_URL=rabbitmq.add_vhost("three-tasks"))
    # The result folder is a worker's to make (a sender makes none): one ran here before.
    with Worker(env, tmp_path / "first-worker.log"):
        pass

    [sent] = client(env, [("delete_path", ["not-there"])], wait=None)

    # The sender declared the queue as the workers will find it, replicated.
    # A quorum queue's count is published every few seconds.
    assert rabbitmq.queues("three-tasks")["quop"]["type"] == "quorum"
    wait_for_count(rabbitmq, "three-tasks", 1)
    with LocalHTTPServer() as http, Worker(env, tmp_path / "worker.log"):
        [earlier] = client(env, ids=[sent["id"]])
        assert earlier.get("result") is False, earlier
        run_the_three_tasks(env, http, tmp_path / "var" / "storage")
    wait_for_count(rabbitmq, "three-tasks", 0)


def wait_for_count(rabbitmq, vhost, messages):
    deadline = time.monotonic() + 30
    while rabbitmq.queues(vhost)["quop"]["messages"] != messages:
        assert time.monotonic() < deadline, rabbitmq.queues(vhost)
        time.sleep(0.5)


@pytest.mark.parametrize("how", ["kill", "term"])
def test_a_burst_survives_its_worker(rabbitmq, tmp_path, how):
    """Killed, the worker's connection closes and the node requeues its unacknowledged tasks at once."""
    env = project_env(tmp_path / "var", CELERY_BROKER_URL=rabbitmq.add_vhost(f"burst-{how}"))
    took = stop_a_worker_mid_burst(env, tmp_path, how, within=60)
    RUN_NOTES.append(f"RabbitMQ, a worker's {how} mid-burst: every task ended {took:.1f} s "
                     "after the second worker started, no hidden file left")


def test_a_long_download_shows_its_progress_in_its_state(rabbitmq, tmp_path):
    env = project_env(tmp_path / "var", CELERY_BROKER_URL=rabbitmq.add_vhost("progress"))
    with LocalHTTPServer() as http, Worker(env, tmp_path / "worker.log"):
        assert_progress_of_a_slow_download(env, http, tmp_path / "var" / "storage")


def test_a_refusal_as_the_worker_starts_again_after_a_lost_connection_is_waited_out(rabbitmq, tmp_path):
    """As while the nodes remove a lost node's queues: the worker's remote-control queue refused for a
    while after its connection went. At its first start the same refusal stops it, as one that lasts."""
    vhost = "mailbox-refused"
    env = project_env(tmp_path / "var", CELERY_BROKER_URL=rabbitmq.add_vhost(vhost))
    node = rabbitmq.nodes[0]
    # The worker "one" may declare every queue but its own mailbox, one@HOST.celery.pidbox.
    refused, allowed = ("^(?!one@).*", ".*", ".*"), (".*", ".*", ".*")
    with Worker(env, tmp_path / "worker.log", name="one") as worker:
        node.ctl("set_permissions", "-p", vhost, "guest", *refused)
        node.ctl("close_all_connections", "-p", vhost, "a lost node")
        wait_for(lambda: worker.log_text().count("starting again") >= 2 or worker.process.poll() is not None,
                 30, worker.log_text)
        node.ctl("set_permissions", "-p", vhost, "guest", *allowed)
        [done] = client(env, [("delete_path", ["not-there"])], wait=60)
        assert done.get("result") is False and worker.process.poll() is None, worker.log_text()

    node.ctl("set_permissions", "-p", vhost, "guest", *refused)
    with pytest.raises(AssertionError, match="(?s)did not start.*Unrecoverable error.*AccessRefused"):
        with Worker(env, tmp_path / "refused.log", name="one"):
            pass


# Sends until the broker refuses; prints what each send did.
SEND_UNTIL_REFUSED = r"""
import json, logging
from quop.celery import app

logging.basicConfig(format="%(name)s %(message)s")
outcomes = []
for n in range(4):
    try:
        app.send_task("delete_path", args=[f"not-there-{n}"])
        outcomes.append("sent")
    except Exception as error:
        outcomes.append([type(error).__name__, str(error)])
        break
print(json.dumps(outcomes))
"""


def test_a_queue_at_its_length_limit_refuses_a_send_with_its_name_and_why(rabbitmq, tmp_path):
    vhost = "full"
    env = project_env(tmp_path / "var", CELERY_BROKER_URL=rabbitmq.add_vhost(vhost))
    (tmp_path / "var" / "results").mkdir(parents=True)
    rabbitmq.nodes[0].ctl("set_policy", "-p", vhost, "full", "^quop$",
                          '{"max-length": 1, "overflow": "reject-publish"}', "--apply-to", "queues")

    sent = subprocess.run([sys.executable, "-c", SEND_UNTIL_REFUSED], cwd=str(ROOT), env=env,
                          capture_output=True, text=True, timeout=120)
    # As a user sees it from the command line: one line.
    called = celery(env, "call", "delete_path", "--args", '["not-there"]')

    *taken, refusal = json.loads(sent.stdout.strip().splitlines()[-1])
    assert taken and set(taken) == {"sent"}, sent.stdout
    assert refusal[0] == "QueueRefused", refusal
    assert f"for queue 'quop' (virtual host '{vhost}')" in refusal[1] and "at its length limit" in refusal[1]
    # Tried for about a second, not the ten an election gets.
    assert sent.stderr.count("sending it again") <= 2, sent.stderr
    assert called.returncode != 0
    assert called.stderr.strip().splitlines()[-1].startswith(
        "quop.broker.publish.QueueRefused: RabbitMQ refused the task message for queue 'quop'"), called.stderr
