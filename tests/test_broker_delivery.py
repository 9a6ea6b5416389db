"""The embedded broker with real workers: woken by work, at least once, whatever is in its folder.

Workers run on the project's own settings in a temporary folder; senders
are other processes. A worker is killed with SIGKILL of its whole process
group, as a power cut or the OOM killer would.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack

import pytest

from project_helpers import _CLIENT as CLIENT
from project_helpers import ROOT, LocalHTTPServer, Worker, celery, client, project_env, wait_for

DRIP = 64 << 10  # one piece of /drip, sent every 50 ms


def held(broker):
    """Messages in owner folders, by owner."""
    taken = broker / ".taken"
    if not taken.is_dir():
        return {}
    return {owner.name: sorted(p.name for p in owner.glob("*.msg")) for owner in taken.iterdir()}


def queued(broker):
    return sorted(p.name for p in broker.glob("*.msg"))


def test_two_workers_share_a_burst_from_several_senders_and_no_wake_up_is_lost(tmp_path):
    # The safety poll out of reach: every message is found through a ring or not at all.
    env = project_env(tmp_path / "var", QUOP_BROKER_POLLING_INTERVAL=60)
    with LocalHTTPServer() as http, \
            Worker(env, tmp_path / "a.log", name="a", pool="prefork", concurrency=2) as a, \
            Worker(env, tmp_path / "b.log", name="b", pool="prefork", concurrency=2) as b:
        url = http.url(f"drip/{4 * DRIP}")  # about 0.2 s each

        def send(sender):
            return client(env, [("download", [url, f"{sender}/{n}.bin"]) for n in range(12)], wait=None)

        with ThreadPoolExecutor(3) as senders:
            batches = list(senders.map(send, range(3)))
        outcomes = client(env, ids=[o["id"] for batch in batches for o in batch], wait=40)
        # After a quiet spell, one more, found through its ring alone.
        time.sleep(1.5)
        [lone] = client(env, [("delete_path", ["nothing"])], wait=40)
        runs = [worker.log_text().count(" succeeded in ") for worker in (a, b)]

    assert [o.get("result", o).get("bytes") for o in outcomes] == [4 * DRIP] * 36, outcomes
    assert lone.get("result") is False, lone
    assert sum(runs) == 37
    # Neither worker takes the whole burst: each holds at most two at a time
    # (its prefetch), so even one slowed by the server runs a share.
    assert min(runs) >= 6, runs


def test_a_solo_worker_drains_more_than_one_turn_of_its_loop_through_rings_alone(tmp_path):
    # A solo pool runs each task inside the delivery; after a turn's share the
    # loop rings itself to go on, and no safety poll comes in time to help.
    env = project_env(tmp_path / "var", QUOP_BROKER_POLLING_INTERVAL=60)
    with Worker(env, tmp_path / "worker.log") as worker:
        outcomes = client(env, [("delete_path", [f"nothing/{n}"]) for n in range(150)], wait=40)
        log = worker.log_text()

    assert [o.get("result") for o in outcomes] == [False] * 150, outcomes
    assert log.count(" succeeded in ") == 150


@pytest.mark.parametrize("finder", ["the next worker as it starts", "a worker already at work", "a sender"])
def test_a_killed_workers_messages_are_run_by_another_worker(tmp_path, finder):
    var = tmp_path / "var"
    broker = var / "broker"
    env = project_env(var, QUOP_DOWNLOAD_TIMEOUT=120)
    with LocalHTTPServer() as http, ExitStack() as stack:
        body = b"x" * 1000
        urls = [http.serve(f"f{n}", body) for n in range(4)]
        # The first two hang at their first try, so the first worker holds them until it dies.
        urls[:2] = [http.url(f"first-stalls/f{n}") for n in range(2)]
        first = stack.enter_context(
            Worker(env, tmp_path / "first.log", name="first", pool="prefork", concurrency=2, session=True))
        sent = client(env, [("download", [url, f"in/{n}.bin"]) for n, url in enumerate(urls)], wait=None)
        wait_for(lambda: len(http.server.hits) == 2, 60, first.log_text)
        # Taken in the order sent, so both pool processes hang.
        assert sorted(http.server.hits) == ["/first-stalls/f0", "/first-stalls/f1"]
        second = Worker(env, tmp_path / "second.log", name="second", pool="prefork", concurrency=2)
        if finder == "a worker already at work":
            stack.enter_context(second)
        [owner] = [o for o, names in held(broker).items()
                   if any(b"first-stalls" in (broker / ".taken" / o / n).read_bytes() for n in names)]
        first.kill_group()
        # Two running, held by the killed worker's owner.
        assert len(held(broker)[owner]) == 2

        if finder == "a sender":
            assert len(queued(broker)) == 2
            client(env, [("delete_path", ["nothing"])], wait=None)
            assert owner not in held(broker)
            assert len(queued(broker)) == 5
        if finder != "a worker already at work":
            stack.enter_context(second)
        outcomes = client(env, ids=[o["id"] for o in sent], wait=60)
        log = second.log_text()

    assert [o.get("result", o).get("bytes") for o in outcomes] == [len(body)] * 4, outcomes
    assert owner not in held(broker)
    assert not [bell for bell in (broker / ".bells").iterdir() if bell.name.startswith(owner)]
    if finder != "a sender":
        assert "2 message(s) whose reader is gone are back in their queues" in log


def make_marker_with_text_ttl(broker, name):
    (broker / "control" / "ghost.queue").write_text(
        json.dumps({"expires": 60, "ttl": "soon", "pid": 1, "host": "elsewhere"}))
    (broker / f"0_{uuid.uuid4()}.ghost.msg").write_text("{}")
    return broker / "control" / "ghost.queue", "ghost.queue"


def make_taken_a_file(broker, name):
    taken = broker / ".taken"
    shutil.rmtree(taken)
    taken.write_text("not a folder")
    return taken, ".taken"


def make_taken_a_link(broker, name):
    taken = broker / ".taken"
    elsewhere = broker.parent / f"taken-{uuid.uuid4().hex}"
    os.rename(taken, elsewhere)
    taken.symlink_to(elsewhere, target_is_directory=True)
    return taken, ".taken"


def make_exchange_table_garbage(broker, name):
    table = broker / "control" / "quop.exchange"
    table.write_text("not a table")
    return table, "quop.exchange"


def make_link(target_maker):
    def make(broker, name):
        target = target_maker(broker.parent / f"target-{uuid.uuid4().hex}")
        (broker / name).symlink_to(target)
        return broker / name, name
    return make


def sparse(size):
    def make(path):
        with open(path, "wb") as f:
            f.truncate(size)
        return path
    return make


def fifo(path):
    os.mkfifo(path)
    return path


def envelope(**properties):
    return json.dumps({"body": "%%% not base64 %%%", "content-type": "application/json",
                       "content-encoding": "utf-8", "headers": {},
                       "properties": {"delivery_tag": "t", "delivery_info": {}, **properties}})


def contents(data):
    def make(broker, name):
        (broker / name).write_bytes(data)
        return broker / name, name
    return make


def made(maker):
    def make(broker, name):
        maker(broker / name)
        return broker / name, name
    return make


BAD_FILES = {
    "not JSON": contents(b"not json"),
    "empty": contents(b""),
    "a list": contents(b"[]"),
    "a number": contents(b"1"),
    "an empty object": contents(b"{}"),
    "an envelope without properties": contents(json.dumps({"body": "", "headers": {}}).encode()),
    "a body that is not base64": contents(envelope(body_encoding="base64").encode()),
    "a folder": made(os.mkdir),
    "a pipe": made(fifo),
    "a file over the size cap": made(sparse((64 << 20) + 1)),
    "a link to an 8 GiB sparse file": make_link(sparse(8 << 30)),
    "a link to a pipe": make_link(fifo),
    "a .taken that is a regular file": make_taken_a_file,
    "a .taken that is a link to a folder": make_taken_a_link,
    "a queue's marker whose ttl is text": make_marker_with_text_ttl,
    "an exchange's table that is not JSON": make_exchange_table_garbage,
}
# Files that a sender may find first, as it looks for dead readers or routes its message.
FOUND_BY_SENDERS = {".taken", "quop.exchange"}


@pytest.fixture(scope="module")
def busy_folder(tmp_path_factory):
    var = tmp_path_factory.mktemp("var")
    env = project_env(var)
    with Worker(env, var.parent / "worker.log") as worker:
        yield env, var / "broker", worker


@pytest.mark.parametrize("case", BAD_FILES)
def test_a_bad_file_in_the_folder_is_set_aside_and_the_next_message_runs(busy_folder, case):
    env, broker, worker = busy_folder
    # Named to sort before every real message, so that it is taken first.
    path, name = BAD_FILES[case](broker, f"0_{uuid.uuid4()}.quop.msg")

    [outcome] = client(env, [("delete_path", ["nothing"])], wait=30)

    assert outcome.get("result") is False, (outcome, worker.log_text()[-3000:])
    assert worker.process.poll() is None
    assert os.path.lexists(broker / "rejected" / name)
    # Gone from where it was, or made again as what it must be.
    assert not os.path.lexists(path) or name in FOUND_BY_SENDERS
    # One line in the log of whoever found it.
    found = worker.log_text().count(f"set aside {name} in ")
    assert found == 1 or (name in FOUND_BY_SENDERS and found == 0)


def test_a_link_planted_as_rejected_leads_nothing_outside_the_folder(busy_folder, tmp_path):
    env, broker, worker = busy_folder
    name = f"0_{uuid.uuid4()}.quop.msg"
    outside = tmp_path / "outside"
    (outside / name).mkdir(parents=True)
    (outside / name / "kept.txt").write_text("kept")
    rejected = broker / "rejected"
    if rejected.exists():
        os.rename(rejected, tmp_path / "rejected-before")
    rejected.symlink_to(outside, target_is_directory=True)
    (broker / name).write_text("not json")

    [outcome] = client(env, [("delete_path", ["nothing"])], wait=30)

    assert outcome.get("result") is False, (outcome, worker.log_text()[-3000:])
    assert sorted(os.listdir(outside)) == [name] and (outside / name / "kept.txt").read_text() == "kept"
    assert not rejected.is_symlink() and (rejected / name).read_text() == "not json"


def replace_taken_by_a_file(broker, elsewhere):
    """.taken moved away, messages held and all, and a file put in its place."""
    os.rename(broker / ".taken", elsewhere)
    (broker / ".taken").write_text("not a folder")


@pytest.mark.parametrize("held_message", ["acknowledged", "given back as its pool process dies"])
def test_a_taken_folder_replaced_while_a_message_is_held_is_set_aside_and_the_worker_goes_on(
        tmp_path, held_message):
    broker = tmp_path / "var" / "broker"
    env = project_env(tmp_path / "var", QUOP_DOWNLOAD_TIMEOUT=120)
    acknowledged = held_message == "acknowledged"
    with LocalHTTPServer() as http, Worker(env, tmp_path / "worker.log", pool="solo" if acknowledged else "prefork",
                                           session=True) as worker:
        # About a second, or until the test ends.
        url = http.url(f"drip/{20 * DRIP}") if acknowledged else http.url("stall")
        [running] = client(env, [("download", [url, "held.bin"])], wait=None)
        wait_for(lambda: http.server.hits, 60, worker.log_text)
        replace_taken_by_a_file(broker, tmp_path / "moved")
        if acknowledged:
            [done] = client(env, ids=[running["id"]], wait=30)
            assert done.get("result", done).get("bytes") == 20 * DRIP, done
        else:
            [child] = worker.pool_processes()
            os.kill(child, signal.SIGKILL)
        [after] = client(env, [("delete_path", ["nothing"])], wait=30)
        log = worker.log_text()
        alive = worker.process.poll() is None

    assert alive and after.get("result") is False, (after, log[-3000:])
    assert "NotADirectoryError" not in log
    assert (broker / "rejected" / ".taken").read_text() == "not a folder"
    # Once, by the worker, or by the sender of the next task if it looked first
    # (it says so on its own output).
    assert log.count("set aside .taken in ") <= 1
    # Made again for the next take, and nothing held there now.
    assert held(broker) == {owner: [] for owner in held(broker)}


def test_the_folders_and_messages_are_for_the_owner_only(tmp_path):
    var = tmp_path / "var"
    env = project_env(var)
    # A worker makes the folders (a sender makes none), then a sender writes a message.
    with Worker(env, tmp_path / "worker.log"):
        pass
    client(env, [("delete_path", ["nothing"])], wait=None)
    folders = [var] + [p for p in var.rglob("*") if p.is_dir()]
    messages = list((var / "broker").glob("*.msg"))
    assert messages and {p.name for p in folders} >= {"var", "broker", "control", "results", "storage"}
    assert {oct(p.stat().st_mode & 0o777) for p in folders} == {"0o700"}
    assert {oct(p.stat().st_mode & 0o777) for p in messages} == {"0o600"}


CONTROL = r"""
import json, sys, time
from quop.celery import app
from celery.result import AsyncResult

ids = json.loads(sys.argv[1])
replies = app.control.ping(timeout=2.0)
active = [task["id"] for reply in app.control.inspect(timeout=2.0).active().values() for task in reply]
for task_id in active:
    app.control.revoke(task_id, terminate=True)
deadline = time.monotonic() + 30
while time.monotonic() < deadline and any(AsyncResult(i, app=app).state != "REVOKED" for i in active):
    time.sleep(0.1)
print(json.dumps({"replies": replies, "active": active,
                  "states": [AsyncResult(i, app=app).state for i in active]}))
"""


def test_a_busy_worker_answers_ping_and_terminates_a_revoked_task(tmp_path):
    env = project_env(tmp_path / "var", QUOP_DOWNLOAD_TIMEOUT=120)
    with LocalHTTPServer() as http, Worker(env, tmp_path / "worker.log", pool="prefork", concurrency=2,
                                           session=True) as worker:
        sent = client(env, [("download", [http.url("stall"), f"busy/{n}.bin"]) for n in range(3)], wait=None)
        wait_for(lambda: len(http.server.hits) == 2, 60, worker.log_text)
        completed = subprocess.run(
            [sys.executable, "-c", CONTROL, json.dumps([o["id"] for o in sent])],
            cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=120)
        assert completed.returncode == 0, completed.stderr
        control = json.loads(completed.stdout.strip().splitlines()[-1])
        # The freed pool process takes the third.
        wait_for(lambda: len(http.server.hits) == 3, 30, worker.log_text)
        # A warm shutdown would wait for that stalled download.
        worker.kill_group()

    assert [list(reply) for reply in control["replies"]] == [[f"quop-test@{os.uname().nodename}"]]
    assert sorted(control["active"]) == sorted(o["id"] for o in sent[:2])
    assert control["states"] == ["REVOKED", "REVOKED"]


# Asks at once, from threads of one process as a monitor does, for what the worker consumes.
INSPECT_FROM_THREADS = r"""
import json, sys, threading
from quop.celery import app
answers = []
def ask():
    answers.append(sorted(app.control.inspect(destination=[sys.argv[2]], timeout=10).active_queues() or {}))
threads = [threading.Thread(target=ask) for _ in range(int(sys.argv[1]))]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps(answers))
"""


def inspect_from_processes(env, count, worker):
    # Named, so that each returns with the worker's answer.
    ask = ("inspect", "active_queues", "--timeout", "10", "--json", "-d", worker)
    with ThreadPoolExecutor(count) as pool:
        done = list(pool.map(lambda _: celery(env, *ask), range(count)))
    return [sorted(json.loads(c.stdout.strip().splitlines()[-1])) if c.returncode == 0 else c.stdout + c.stderr
            for c in done]


def inspect_from_threads(env, count, worker):
    completed = subprocess.run([sys.executable, "-c", INSPECT_FROM_THREADS, str(count), worker], cwd=str(ROOT),
                               env=env, capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("ask", [inspect_from_processes, inspect_from_threads], ids=["processes", "threads"])
def test_a_first_start_of_many_clients_at_once_sets_nothing_aside(tmp_path, ask):
    env = project_env(tmp_path / "var")
    name = f"first@{socket.gethostname()}"
    with Worker(env, tmp_path / "worker.log", name="first") as worker:
        answers = ask(env, 4, name)
        log = worker.log_text()
    assert answers == [[name]] * 4, answers
    assert not (tmp_path / "var" / "broker" / "rejected").exists(), log[-2000:]


def test_copies_of_one_message_file_each_run_and_none_stays_held(tmp_path):
    """Copies share the delivery tag written in the file; each take must be told apart."""
    var = tmp_path / "var"
    broker, env = var / "broker", project_env(var)
    for folder in ("broker/control", "results", "storage"):
        (var / folder).mkdir(parents=True)
    client(env, [("delete_path", ["nothing"])], wait=None)
    [original] = queued(broker)
    for _ in range(20):
        (broker / f"{original.partition('_')[0]}_{uuid.uuid4()}.quop.msg").write_bytes(
            (broker / original).read_bytes())
    with Worker(env, tmp_path / "worker.log", pool="prefork", concurrency=2) as worker:
        wait_for(lambda: worker.log_text().count(" succeeded in ") == 21, 60, worker.log_text)
        wait_for(lambda: not any(held(broker).values()) and not queued(broker), 10, lambda: held(broker))


# A sender whose clock runs an hour behind the others' (set back, or another machine's).
CLOCK_BEHIND = r"""
import time
_real_ns = time.time_ns
time.time_ns = lambda: _real_ns() - 3600 * 10**9
time.time = lambda: time.time_ns() / 1e9
"""


def test_messages_run_in_the_order_they_arrived_though_a_senders_clock_is_an_hour_behind(tmp_path):
    var = tmp_path / "var"
    env = project_env(var)
    for folder in ("broker/control", "results", "storage"):
        (var / folder).mkdir(parents=True)
    backlog = client(env, [("delete_path", [f"backlog/{n}"]) for n in range(100)], wait=None)
    late = subprocess.run(
        [sys.executable, "-c", CLOCK_BEHIND + CLIENT,
         json.dumps({"send": [["delete_path", [f"late/{n}"]] for n in range(10)], "wait": 0})],
        cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=60)
    assert late.returncode == 0, late.stderr
    late = json.loads(late.stdout.strip().splitlines()[-1])
    with Worker(env, tmp_path / "worker.log") as worker:
        client(env, ids=[o["id"] for o in backlog + late], wait=60)
        log = worker.log_text()

    ran = [line.partition("delete_path[")[2].partition("]")[0] for line in log.splitlines() if " received" in line]
    assert ran == [o["id"] for o in backlog + late]
