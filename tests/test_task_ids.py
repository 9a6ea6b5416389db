"""Task ids that are not plain names, against real workers and the result stores.

Celery's file result store makes each task id a file name. A sender that
asks for such an id is refused before anything is sent, whatever its result
store; a message that carries one anyway (built by another program) is
dropped by the worker, which keeps running, and a client asking for its
result on the file store is refused at once. Nothing is written outside
results/.
"""
import json
import subprocess
import sys

import pytest

from project_helpers import ROOT, Worker, client, free_port, project_env, snapshot

BAD_IDS = [
    "../x",
    "/../../escaped",  # with results/celery-task-meta-/ there, this led to var/escaped
    "a" * 300,
    ".hidden",
    "x/y",
    "x\x00y",
]

SEND = r"""
import json, sys
from quop.celery import app
from celery.result import AsyncResult

request = json.loads(sys.argv[1])


def send_as_another_program(task_id):
    # Celery's own message builder, which checks no id, on the project's route.
    from celery.app.amqp import AMQP
    message = AMQP.as_task_v2(app.amqp, task_id, "delete_path", ["nothing"], {})
    options = app.amqp.router.route({}, "delete_path", ["nothing"], {})
    with app.producer_or_acquire() as producer:
        app.amqp.send_task_message(producer, "delete_path", message, **options)


outcomes = []
for task_id in request["ids"]:
    outcome = {}
    try:
        if request["how"] == "another program":
            send_as_another_program(task_id)
        else:
            app.send_task("delete_path", args=["nothing"], task_id=task_id,
                          ignore_result=request["how"] == "without a result")
        outcome["sent"] = True
    except Exception as error:
        outcome["send"] = [type(error).__name__, str(error)]
    if request["get"]:
        try:
            AsyncResult(task_id, app=app).get(timeout=5)
        except Exception as error:
            outcome["get"] = [type(error).__name__, str(error)]
    outcomes.append(outcome)
print(json.dumps(outcomes))
"""


def send(env, ids, how="with a result", get=True):
    completed = subprocess.run(
        [sys.executable, "-c", SEND, json.dumps({"ids": ids, "how": how, "get": get})],
        cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.strip().splitlines()[-1])


def outside_results(var):
    return {path: entry for path, entry in snapshot(var).items()
            if not path.startswith(("results", "broker", "storage", "owners"))}


@pytest.mark.parametrize("pool", ["solo", "prefork"])
def test_an_id_that_is_not_a_plain_name_is_refused_and_the_worker_keeps_running(tmp_path, pool):
    var = tmp_path / "var"
    env = project_env(var)
    (var / "results" / "celery-task-meta-").mkdir(parents=True)
    before = outside_results(var)
    with Worker(env, tmp_path / "worker.log", pool=pool) as worker:
        refused_at_send = send(env, BAD_IDS)
        # Built by a sender that checks nothing: the worker gets the
        # messages and must refuse them itself.
        dropped = send(env, BAD_IDS, how="another program")
        [after] = client(env, [("delete_path", ["nothing"])])
        log = worker.log_text()
        assert worker.process.poll() is None, log

    for outcome in refused_at_send:
        assert "sent" not in outcome and outcome["send"][0] == "TaskIdRefused", outcome
        assert "is not a plain name; a task id must be 1 to 200 letters" in outcome["send"][1]
    for outcome in refused_at_send + dropped:
        # At once, not a timeout.
        assert outcome["get"][0] == "TaskIdRefused", outcome
    assert all(outcome.get("sent") for outcome in dropped), dropped
    assert after.get("result") is False, (after, log)
    assert log.count("refused and dropped: the task id") == len(BAD_IDS), log
    assert "Traceback" not in log and "Unrecoverable" not in log, log
    assert outside_results(var) == before
    assert sorted(p.name for p in (var / "results").iterdir()) == ["celery-task-meta-", f"celery-task-meta-{after['id']}"]
    assert list((var / "results" / "celery-task-meta-").iterdir()) == []


@pytest.mark.parametrize("results", ["file", "redis", "cache+memory://"])
def test_the_sender_refuses_such_an_id_whatever_the_result_store_and_sends_nothing(tmp_path, results):
    """Broker and store stand where nothing answers: a send that went on would fail otherwise."""
    closed = free_port()
    env = project_env(tmp_path / "var", CELERY_BROKER_URL=f"redis://127.0.0.1:{closed}/0")
    if results != "file":
        env["CELERY_RESULT_BACKEND"] = f"redis://127.0.0.1:{closed}/1" if results == "redis" else results
    outcomes = [outcome for how in ("with a result", "without a result")
                for outcome in send(env, BAD_IDS, how=how, get=False)]
    for outcome in outcomes:
        assert outcome["send"][0] == "TaskIdRefused", outcome
        assert "\n" not in outcome["send"][1] and "is not a plain name; a task id must be" in outcome["send"][1]


def test_celery_ids_and_plain_chosen_ones_still_work(tmp_path):
    env = project_env(tmp_path / "var")
    with Worker(env, tmp_path / "worker.log"):
        chosen = send(env, ["report-2026.12.18_a", "f" * 200])
        [made] = client(env, [("delete_path", ["nothing"])])
    assert chosen == [{"sent": True}, {"sent": True}], chosen
    assert made.get("result") is False and len(made["id"]) == 36, made
