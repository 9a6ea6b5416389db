"""Task events on the embedded broker, with real workers and monitors.

A monitor's queue, a `celery inspect` reply queue and a worker's control
queue are transient: once their reader is gone, stopped or killed, nothing
more is written for them and their bindings go. The task queue keeps its
messages with no worker. And what a monitor sees of a task's arguments
carries no URL's password.
"""
import json
import signal
import subprocess
import sys
import time

import pytest

from project_helpers import ROOT, Worker, celery, client, project_env

# The receiver Flower and `celery events` use, with a short expiry and time to live.
RECEIVER = r"""
import json, sys
from quop.celery import app

expires, ttl, out = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
with app.connection_for_read() as connection, open(out, "a") as log:
    def on_event(event):
        log.write(json.dumps(event) + "\n")
        log.flush()
    receiver = app.events.Receiver(connection, handlers={"*": on_event},
                                   queue_expires=expires, queue_ttl=ttl)
    receiver.capture(limit=None, timeout=None, wakeup=False)
"""


def events(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.endswith("}")]


def wait_for(what, timeout=60):
    deadline = time.monotonic() + timeout
    while not what():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.1)


class Receiver:
    """An event receiver process writing each event it gets as a JSON line."""

    def __init__(self, env, path, expires=60.0, ttl=5.0):
        self.path = path
        self.process = subprocess.Popen(
            [sys.executable, "-c", RECEIVER, str(expires), str(ttl), str(path)],
            cwd=str(ROOT), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def wait_for_a_heartbeat(self):
        wait_for(lambda: any(e["type"] == "worker-heartbeat" for e in events(self.path))
                 or self.process.poll() is not None)
        assert self.process.poll() is None, self.process.stderr.read().decode()

    def kill(self):
        self.process.kill()
        self.process.wait()


def messages(broker, ending=""):
    return sorted(p.name for p in broker.iterdir() if p.name.endswith(f"{ending}.msg") and p.name[0] != ".")


def bound(broker, exchange):
    table = broker / "control" / f"{exchange}.exchange"
    return sorted(entry[2] for entry in json.loads(table.read_text())) if table.exists() else []


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    var = tmp_path_factory.mktemp("var")
    env = project_env(var)
    with Worker(env, var.parent / "worker.log", heartbeat=True) as worker:
        yield env, var, worker


def test_stopped_and_killed_readers_leave_nothing_that_grows(project, tmp_path):
    env, var, worker = project
    broker = var / "broker"
    killed = Receiver(env, tmp_path / "killed.jsonl", expires=2, ttl=1)
    # `celery events` stopped as a user stops it, and a second worker killed.
    # Interrupts back on: a run started in the background (CI's, say) hands
    # its children SIGINT ignored, and the dump would never stop. Its output
    # is not read, so it goes nowhere rather than into a pipe that fills.
    dump = subprocess.Popen([sys.executable, "-m", "celery", "-A", "quop", "events", "--dump"],
                            cwd=str(ROOT), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    with Worker(env, tmp_path / "doomed.log", name="doomed", queues=("elsewhere",)) as doomed:
        killed.wait_for_a_heartbeat()
        wait_for(lambda: len([q for q in bound(broker, "celeryev") if q.startswith("celeryev.")]) == 2)
        assert any(q.startswith("doomed@") for q in bound(broker, "celery.pidbox"))
        killed.kill()
        doomed.process.kill()
        doomed.process.wait()
    dump.send_signal(signal.SIGINT)
    dump.wait(60)

    # Past every expiry (the worker control queue's is ten seconds), then
    # tasks, heartbeats and broadcasts that would have gone to them.
    time.sleep(11)
    for _ in range(3):
        pinged = celery(env, "inspect", "ping", "--timeout", "2")
        assert "quop-test@" in pinged.stdout and "doomed@" not in pinged.stdout, pinged.stdout + pinged.stderr
    outcomes = client(env, [("delete_path", [f"nothing-{n}"]) for n in range(20)])
    assert [o.get("result") for o in outcomes] == [False] * 20
    time.sleep(3)

    assert bound(broker, "celeryev") == []
    assert [q for q in bound(broker, "celery.pidbox") if not q.startswith("quop-test@")] == []
    assert bound(broker, "reply.celery.pidbox") == []
    assert messages(broker) == []
    assert sorted(p.name for p in (broker / "control").glob("*.queue")) == [
        next(q for q in bound(broker, "celery.pidbox")) + ".queue"]


def test_a_live_monitor_gets_every_event_and_a_slow_one_no_stale_ones(project, tmp_path):
    env, var, worker = project
    receiver = Receiver(env, tmp_path / "live.jsonl", ttl=1)
    try:
        receiver.wait_for_a_heartbeat()
        sent = client(env, [("delete_path", ["nothing"])])
        wait_for(lambda: any(e["type"] == "task-succeeded" and e["uuid"] == sent[0]["id"]
                             for e in events(receiver.path)))
        # A reader that stops polling: the forty-odd events of ten tasks
        # wait for it, and go once older than their time to live.
        receiver.process.send_signal(signal.SIGSTOP)
        client(env, [("delete_path", [f"nothing-{n}"]) for n in range(10)])
        time.sleep(2.5)
        waiting = [m for m in messages(var / "broker") if ".celeryev." in m]
        assert len(waiting) <= 3, waiting
    finally:
        receiver.process.send_signal(signal.SIGCONT)
        receiver.kill()


def test_a_task_sent_with_no_worker_runs_when_one_starts(tmp_path):
    env = project_env(tmp_path / "var")
    # The folders are the worker's to make: one ran here before, and stopped.
    with Worker(env, tmp_path / "first-worker.log"):
        pass
    sent = client(env, [("delete_path", ["nothing"])], wait=0)
    broker = tmp_path / "var" / "broker"
    assert len(messages(broker, ".quop")) == 1
    time.sleep(3)
    with Worker(env, tmp_path / "worker.log"):
        assert client(env, ids=[sent[0]["id"]]) == [{"id": sent[0]["id"], "result": False}]
    assert messages(broker) == []


def test_monitors_see_no_password_of_a_url_argument(project, tmp_path):
    env, var, worker = project
    receiver = Receiver(env, tmp_path / "events.jsonl")
    try:
        receiver.wait_for_a_heartbeat()
        sent = client(env, [
            ("download", ["http://user:hunter2@127.0.0.1:9/x", "x.bin"]),
            ("download", [], {"url": "https://me:s3cr@t@127.0.0.1:9/y", "name": "y.bin"}),
        ])
        ids = {o["id"] for o in sent}
        wait_for(lambda: len({e["uuid"] for e in events(receiver.path)
                              if e["type"] == "task-received" and e["uuid"] in ids}) == 2)
    finally:
        receiver.kill()
    seen = [e for e in events(receiver.path) if e.get("uuid") in ids and e["type"] in ("task-sent", "task-received")]
    assert sorted(e["type"] for e in seen) == ["task-received"] * 2 + ["task-sent"] * 2
    shown = "".join(e["args"] + e["kwargs"] for e in seen)
    assert "hunter2" not in shown and "s3cr" not in shown
    assert shown.count("http://***@127.0.0.1:9/x") == 2
    assert shown.count("https://***@127.0.0.1:9/y") == 2
