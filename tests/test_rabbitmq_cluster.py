"""Three RabbitMQ nodes in one cluster, and the node that leads the task queue lost.

The nodes start in parallel on loopback, the second and third join the first
(`rabbitmqctl join_cluster`); two workers and a sender get all three URLs as
their failover list. Skipped without rabbitmq-server, except in CI.
"""
import json
import subprocess
import sys
import time

import pytest

from conftest import RUN_NOTES
from project_helpers import ROOT, LocalHTTPServer, Worker, client, project_env
from test_worker_rabbitmq import start_rabbitmq

# Sends each download, a few milliseconds apart, so that the burst is still
# being sent when a node goes; prints the ids once every send has returned.
PACED_SENDER = r"""
import json, logging, sys, time
from quop.celery import app

logging.basicConfig(format="%(asctime)s %(name)s %(message)s")

ids = []
for url, path in json.loads(sys.argv[1]):
    ids.append(app.send_task("download", args=[url, path]).id)
    time.sleep(0.02)
print(json.dumps(ids))
"""


def without_result(missing, cluster, leader, workers, sender_log, lines=10):
    """What a failure says: the tasks without a result, the queue's counts, each worker's last lines."""
    said = [f"{len(missing)} tasks have no result: " + ", ".join(f"{task_id} ({path})" for task_id, path in missing)]
    survivor = next(node for node in cluster.nodes if node is not leader)
    counts = survivor.ctl("list_queues", "-p", "leader-lost", "name", "leader", "messages_ready",
                          "messages_unacknowledged", "consumers", "-q", check=False)
    said.append(f"queues, as {survivor.name} lists them:\n{counts.stdout}{counts.stderr}")
    for name, worker in workers.items():
        state = "running" if worker.process.poll() is None else f"exited with {worker.process.returncode}"
        # Its last records, a traceback's lines left out but for its last (the exception).
        text = worker.log_text().splitlines()
        tail = [line for line in text if line.startswith("[")][-lines:]
        if text and not text[-1].startswith("["):
            tail.append(text[-1])
        said.append(f"worker {name} ({state}), its last records:\n" + "\n".join(tail))
    said.append("sender's log:\n" + sender_log.read_text()[-2000:])
    return "\n\n".join(said)


@pytest.fixture(scope="module")
def rabbitmq_cluster():
    with start_rabbitmq(3) as cluster:
        yield cluster


def test_killing_the_task_queue_leader_mid_burst_loses_no_task(rabbitmq_cluster, tmp_path):
    cluster = rabbitmq_cluster
    env = project_env(tmp_path / "var", CELERY_BROKER_URL=cluster.add_vhost("leader-lost"))
    storage = tmp_path / "var" / "storage"
    count = 300
    with LocalHTTPServer() as http:
        bodies = {f"{n}.bin": f"file {n}\n".encode() * 50 for n in range(count)}
        calls = [(http.serve(name, body), f"burst/{name}") for name, body in bodies.items()]
        with Worker(env, tmp_path / "one.log", name="one") as one, Worker(env, tmp_path / "two.log", name="two") as two:
            workers = {"one": one, "two": two}
            queue = cluster.queues("leader-lost")["quop"]
            assert queue["type"] == "quorum", queue
            leader = cluster.leader("quop", "leader-lost")
            sender_log = open(tmp_path / "sender.log", "w")
            sender = subprocess.Popen([sys.executable, "-c", PACED_SENDER, json.dumps(calls)], cwd=str(ROOT),
                                      env=env, stdout=subprocess.PIPE, stderr=sender_log, text=True)
            deadline = time.monotonic() + 120
            while len(http.server.hits) < count // 3:
                assert time.monotonic() < deadline and sender.poll() in (None, 0), \
                    (tmp_path / "sender.log").read_text()
                time.sleep(0.01)
            sending = sender.poll() is None
            leader.kill()
            killed_at = time.monotonic()
            out, _ = sender.communicate(timeout=300)
            sender_log.close()
            assert sender.returncode == 0, (tmp_path / "sender.log").read_text()
            outcomes = client(env, ids=json.loads(out), deadline=120)
            rest = time.monotonic() - killed_at
            missing = [(o["id"], path) for o, (_, path) in zip(outcomes, calls) if "result" not in o]
            assert not missing, without_result(missing, cluster, leader, workers, tmp_path / "sender.log")

    done = sum(1 for o in outcomes if "result" in o)
    runs = {path: http.server.hits.count(path) for path in set(http.server.hits)}
    RUN_NOTES.append(f"RabbitMQ cluster, queue leader SIGKILLed after {count // 3} of {count} downloads "
                     f"({'while' if sending else 'after'} the sender sent them): "
                     f"{done} of {count} SUCCESS, the rest took {rest:.1f} s; "
                     f"{sum(1 for n in runs.values() if n > 1)} ran twice (late acknowledgement)")
    assert [o.get("result", o).get("path") for o in outcomes] == [path for _, path in calls], outcomes
    # However often a task ran, its effect is one whole file, and nothing else.
    assert sorted(p.name for p in (storage / "burst").iterdir()) == sorted(bodies)
    for name, body in bodies.items():
        assert (storage / "burst" / name).read_bytes() == body
    assert cluster.queues("leader-lost", via=next(n for n in cluster.nodes if n is not leader))["quop"]["leader"] \
        != leader.name
