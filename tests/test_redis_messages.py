"""Redis: what comes out of a queue, whatever was put in it, and how it goes back.

Anything a client pushes into a queue's list is set aside when it is no
Kombu message; every take gets a delivery tag of its own; every way a
message leaves a queue is one it comes back from, marked redelivered; a
server without the take script in its cache still takes; queue names never
reach the transport's own keys. Through a plain Kombu client on the
project's transport, and through a real worker.
"""
import base64
import json
import signal
import subprocess
import sys

import pytest
import redis
from kombu import Connection, Consumer, Exchange, Producer, Queue
from kombu.asynchronous.hub import Hub

from quop.broker.redis import owner as owners
from quop.broker.redis.names import Names
from project_helpers import ROOT, client, free_port, wait_for
from test_redis_owners import ScriptWorker, ended, environment, redis_server, task_ids
from test_worker_redis import redis_url  # noqa: F401 (a fixture)

pytestmark = pytest.mark.servers

TRANSPORT = "quop.broker.redis.transport:Transport"


@pytest.fixture
def kombu_client(redis_url, request):
    """(Connection on the project's transport, a plain client of the same database), the database emptied."""
    database = 13
    store = redis.Redis.from_url(f"{redis_url}/{database}")
    store.flushdb()
    connection = Connection(f"{redis_url}/{database}", transport=TRANSPORT,
                            transport_options=getattr(request, "param", {}))
    yield connection, store
    connection.release()
    store.flushdb()


def own_queue(name="own"):
    return Queue(name, Exchange(name, type="direct"), routing_key=name)


def publish(connection, queue, *bodies):
    producer = Producer(connection)
    for body in bodies:
        producer.publish(body, exchange=queue.exchange, routing_key=queue.routing_key, declare=[queue])


def good_message(body):
    """A message as Kombu writes one, with `body` as its text."""
    return {"body": base64.b64encode(body.encode()).decode(), "content-encoding": "utf-8",
            "content-type": "text/plain", "headers": {},
            "properties": {"body_encoding": "base64", "delivery_info": {"exchange": "", "routing_key": "own"},
                           "delivery_mode": 2, "priority": 0, "delivery_tag": "one-tag"}}


def with_properties(**changes):
    message = good_message("x")
    message["properties"].update(changes)
    return json.dumps(message)


# The shapes that killed every worker: each of them is no Kombu message.
NOT_MESSAGES = [
    b"not json at all",
    b"\xff\xfe not even text",
    b"[1, 2, 3]",
    json.dumps({"body": "", "properties": "a string"}),
    with_properties(delivery_info="a string"),
    json.dumps(dict(good_message("x"), headers=["a", "list"])),
    json.dumps(dict(good_message("x"), body="not base64 !!!")),
]


# What takes as a message all the same: each take gives a tag of its own.
ODD_TAGS = [with_properties(delivery_tag=["a", "list"]), with_properties(delivery_tag={"a": "dict"})]


def held(store, queue="*"):
    """How many messages the held lists of `queue` hold (the held maps are hashes beside them)."""
    return sum(store.llen(key) for key in store.keys(f"_quop.held.*.{queue}"))


def take_now(connection, queue, no_ack=False):
    return queue(connection.default_channel).get(no_ack=no_ack)


def test_what_is_no_message_is_set_aside_once_each_and_the_queue_goes_on(kombu_client, caplog):
    connection, store = kombu_client
    queue = own_queue()
    queue(connection.default_channel).declare()
    for raw in NOT_MESSAGES:
        store.lpush("own", raw)
    publish(connection, queue, "after them")
    with caplog.at_level("WARNING", logger="quop.broker.redis.transport"):
        message = take_now(connection, queue)
    assert message.payload == "after them"
    message.ack()
    # Oldest first in the rejected list's tail, as in the queue, each once and as it was sent.
    assert store.lrange("_quop.rejected.own", 0, -1)[::-1] == [
        raw if isinstance(raw, bytes) else raw.encode() for raw in NOT_MESSAGES]
    assert held(store) == 0
    warnings = [record.getMessage() for record in caplog.records]
    assert len(warnings) == len(NOT_MESSAGES)
    assert all("queue 'own'" in line and "'_quop.rejected.own'" in line for line in warnings), warnings


def test_a_worker_sets_aside_what_is_no_message_and_runs_every_task(redis_url, tmp_path):
    env = environment(tmp_path, redis_url, 5)
    store = redis.Redis.from_url(env["CELERY_BROKER_URL"])
    store.flushdb()
    for raw in NOT_MESSAGES + ODD_TAGS:
        store.lpush("quop", raw)
    ids = [s["id"] for s in client(env, [("delete_path", [f"none-{i}"]) for i in range(5)], wait=None)]
    with ScriptWorker(env, tmp_path / "worker.log") as worker:
        wait_for(lambda: ended(env, ids) == ["SUCCESS"] * 5, 60, worker.log_text)
        assert worker.process.poll() is None, worker.log_text()
        log = worker.log_text()
    assert store.llen("_quop.rejected.quop") == len(NOT_MESSAGES)
    assert log.count("set aside a message of the queue 'quop' in the list '_quop.rejected.quop'") \
        == len(NOT_MESSAGES), log
    assert "Unrecoverable error" not in log


def _dead_taker(url, options):
    """A process that takes one message with basic_get and is killed holding it."""
    code = (f"import os, signal, kombu\n"
            f"c = kombu.Connection({url!r}, transport={TRANSPORT!r}, transport_options={options!r})\n"
            f"q = kombu.Queue('own', kombu.Exchange('own', type='direct'), routing_key='own')\n"
            f"assert q(c.default_channel).get().payload == 'one'\n"
            f"os.kill(os.getpid(), signal.SIGKILL)\n")
    completed = subprocess.run([sys.executable, "-c", code], cwd=str(ROOT), capture_output=True, text=True,
                               timeout=60)
    assert completed.returncode == -signal.SIGKILL, completed.stderr


def give_back(how, connection, store, url):
    """Take "one" from the queue `own` and have it go back the way `how` says."""
    queue = own_queue()
    if how == "killed, then swept":
        _dead_taker(url, {"lease_seconds": 1})
        names = Names()
        wait_for(lambda: not store.keys(names.lease("*")), 10, lambda: store.keys())
        owners.sweep(redis.Redis.from_url(url), names)
        return
    if how.startswith("basic_get"):
        message = take_now(connection, queue)
    else:
        got = []
        consumer = Consumer(connection, [queue], callbacks=[lambda body, message: got.append(message)],
                            prefetch_count=1)
        consumer.consume()
        connection.drain_events(timeout=5)
        [message] = got
    assert message.payload == "one" and not message.delivery_info.get("redelivered")
    if how.endswith("reject(requeue=True)"):
        message.reject(requeue=True)
    elif how.endswith("requeue()"):
        message.requeue()
    else:
        connection.close()


@pytest.mark.parametrize("how", ["basic_get, reject(requeue=True)", "basic_get, requeue()", "basic_get, close",
                                 "consumed, reject(requeue=True)", "consumed, close", "killed, then swept"])
def test_every_message_given_back_is_at_the_head_once_and_marked_redelivered(kombu_client, redis_url, how):
    connection, store = kombu_client
    queue = own_queue()
    publish(connection, queue, "one", "two")
    give_back(how, connection, store, f"{redis_url}/13")
    with connection.clone() as again:
        first, second = take_now(again, queue, no_ack=True), take_now(again, queue, no_ack=True)
        assert take_now(again, queue, no_ack=True) is None
    assert (first.payload, second.payload) == ("one", "two")
    # As Kombu marks what it restores; the one never taken is not.
    assert (first.headers.get("redelivered"), first.delivery_info.get("redelivered")) == (True, True)
    assert not second.headers.get("redelivered") and not second.delivery_info.get("redelivered")
    assert held(store) == 0


def test_copies_of_one_message_each_get_a_tag_and_the_prefetch_limit_holds(kombu_client):
    """A sender other than Kombu, or a copied message: 20 entries sharing one delivery tag."""
    connection, store = kombu_client
    queue = own_queue()
    publish(connection, queue, *(f"copy {i}" for i in range(20)))
    for index, raw in enumerate(store.lrange("own", 0, -1)):
        message = json.loads(raw)
        message["properties"]["delivery_tag"] = "the same for all"
        store.lset("own", index, json.dumps(message))
    got, held_counts = [], []

    def on_message(body, message):
        held_counts.append(held(store, "own"))
        got.append(message)

    with Consumer(connection, [queue], callbacks=[on_message], prefetch_count=3):
        while len(got) < 20:
            connection.drain_events(timeout=5)
            if len(got) % 3 == 0 or len(got) == 20:
                for message in got[-3:]:
                    if not message.acknowledged:
                        message.ack()
    assert max(held_counts) <= 3, held_counts
    assert len({message.delivery_tag for message in got}) == 20
    assert sorted(message.payload for message in got) == sorted(f"copy {i}" for i in range(20))
    assert held(store) == 0


def test_a_server_without_the_take_script_takes_on_the_event_loop_at_the_first_readable(kombu_client):
    """A new, restarted or flushed server: the script loaded again, the take made, nothing raised."""
    connection, store = kombu_client
    queue = own_queue()
    got = []
    hub = Hub()
    try:
        with Consumer(connection, [queue], callbacks=[lambda body, message: (got.append(body), message.ack())]):
            connection.register_with_event_loop(hub)
            for round_ in range(2):
                store.script_flush()
                publish(connection.clone(), queue, f"after a flush {round_}")
                for _ in range(50):
                    for tick in list(hub.on_tick):
                        tick()
                    for fd, _ in hub.poller.poll(0.1):
                        callback, args = hub.readers[fd]
                        callback(*args)  # as the loop calls it; queue.Empty here is a fault
                    if len(got) > round_:
                        break
            assert got == ["after a flush 0", "after a flush 1"]
    finally:
        hub.close()


SENDS_TO = r"""
import json, sys
from quop.celery import app
refused = {}
for queue in sys.argv[1:]:
    try:
        app.send_task("delete_path", args=["none"], queue=queue)
    except ValueError as error:
        refused[queue] = str(error)
print(json.dumps(refused))
"""

OWN_KEYS = ["_quop.sweep", "_quop.owners", "_quop.held.someone.quop", "_quop.wake.quop", "_quop.lease.x"]


def test_no_queue_name_reaches_the_transports_own_keys(redis_url, tmp_path):
    env = environment(tmp_path, redis_url, 4)
    store = redis.Redis.from_url(env["CELERY_BROKER_URL"])
    store.flushdb()
    completed = subprocess.run([sys.executable, "-c", SENDS_TO, *OWN_KEYS, "quop"], cwd=str(ROOT), env=env,
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    refused = json.loads(completed.stdout.splitlines()[-1])
    assert refused == {name: f"the queue name {name!r} is refused: names that start with '_quop.' are the keys "
                             "where the project's Redis transport keeps leases and held messages; choose "
                             "another name" for name in OWN_KEYS}
    assert store.llen("quop") == 1
    assert [key.decode() for key in store.keys("_quop.*")] == ["_quop.wake.quop"]
    # So the sweep and the owners set are still the transport's: a killed worker's task comes back.
    with ScriptWorker(env, tmp_path / "worker.log", lease=1) as worker:
        worker.wait_ready()
        [outcome] = client(env, [("delete_path", ["none"])], wait=30)
    assert outcome.get("result") is False, (outcome, worker.log_text())


CONTROL = r"""
import json, sys
from quop.celery import app
later = app.send_task("delete_path", args=["none"], countdown=60)
inspect = app.control.inspect(timeout=10, limit=1)  # one worker: done at its reply
scheduled = inspect.scheduled() or {}
print(json.dumps({
    "ping": list((inspect.ping() or {}).values()),
    "query_task": [list(found) for found in (inspect.query_task(sys.argv[1]) or {}).values()],
    "scheduled": [entry["request"]["id"] for entries in scheduled.values() for entry in entries] == [later.id],
    "revoke_by_stamped_headers": len(app.control.revoke_by_stamped_headers(
        {"myheader": ["myvalue"]}, terminate=False, reply=True, timeout=10, limit=1)),
}))
"""


def test_a_task_that_rejects_until_redelivered_runs_twice_and_control_answers_after_it(redis_url, tmp_path):
    """Celery's own pattern; given back without the mark, it ran thousands of times, and the busy
    loop starved the control replies (Celery's test_inspect and revoke_by_stamped_headers rows)."""
    env = environment(tmp_path, redis_url, 3)
    with ScriptWorker(env, tmp_path / "worker.log", requeue_until_redelivered=True) as worker:
        worker.wait_ready()
        [outcome] = client(env, [("requeue_until_redelivered", [])], wait=30)
        control = subprocess.run([sys.executable, "-c", CONTROL, outcome["id"]], cwd=str(ROOT), env=env,
                                 capture_output=True, text=True, timeout=120)
        log = worker.log_text()
    assert outcome.get("result") == "redelivered", (outcome, log)
    assert task_ids(log, "received").count(outcome["id"]) == 2, log
    assert control.returncode == 0, control.stderr
    assert json.loads(control.stdout.splitlines()[-1]) == {
        "ping": [{"ok": "pong"}], "query_task": [[]], "scheduled": True, "revoke_by_stamped_headers": 1}


@pytest.mark.parametrize("kombu_client", [{}, {"global_keyprefix": "_prefixed_"}], indirect=True,
                         ids=["no-prefix", "global_keyprefix"])
def test_the_same_keys_bounds_and_expiry_with_any_key_prefix(kombu_client):
    connection, store = kombu_client
    prefix = connection.transport_options.get("global_keyprefix", "")
    queue = own_queue()
    publish(connection, queue, *(f"send {i}" for i in range(1000)))
    wake = f"{prefix}_quop.wake.own"
    assert store.llen(wake) == 100 and 0 < store.ttl(wake) <= 60
    message = take_now(connection, queue)
    assert store.llen(f"{prefix}own") == 999
    assert [store.llen(key) for key in store.keys(f"{prefix}_quop.held.*.own")] == [1]
    message.reject(requeue=True)
    if prefix:  # every key of the transport's under the prefix, none beside it
        assert store.keys("_quop.*") == []
    assert store.llen(f"{prefix}own") == 1000 and store.llen(wake) == 100


def test_a_requeue_that_fails_keeps_the_message_held_and_can_be_made_again(kombu_client, monkeypatch):
    """What Kombu's test_failed_requeue_keeps_message_unacked protects, on this transport's give-back."""
    connection, store = kombu_client
    queue = own_queue()
    publish(connection, queue, "one")
    message = take_now(connection, queue)
    with monkeypatch.context() as patched:
        patched.setattr(redis.client.Pipeline, "execute",
                        lambda self, *args, **kwargs: (_ for _ in ()).throw(redis.TimeoutError("timed out")))
        with pytest.raises(redis.TimeoutError):
            message.requeue()
    assert (held(store), store.llen("own")) == (1, 0)
    message.requeue()
    assert (held(store), store.llen("own")) == (0, 1)
    again = take_now(connection, queue, no_ack=True)
    assert again.payload == "one" and again.headers["redelivered"] is True
    assert take_now(connection, queue, no_ack=True) is None


def test_a_server_without_lmpop_takes_one_list_at_a_time(tmp_path):
    """As Redis 6.2, which has no LMPOP: the take script falls back to a list at a time, priorities kept."""
    port = free_port()
    with redis_server(tmp_path, port, "--rename-command", "LMPOP", ""):
        url = f"redis://127.0.0.1:{port}/0"
        queues = [Queue(name, Exchange(name, type="direct"), routing_key=name, max_priority=9)
                  for name in ("first", "second")]
        with Connection(url, transport=TRANSPORT) as connection:
            producer = Producer(connection)
            for queue, body, priority in [(queues[1], "low", 9), (queues[1], "high", 0), (queues[0], "one", 9)]:
                producer.publish(body, exchange=queue.exchange, routing_key=queue.routing_key, declare=[queue],
                                 priority=priority)
            got = []
            with Consumer(connection, queues, callbacks=[lambda body, message: (got.append(body), message.ack())]):
                for _ in range(3):
                    connection.drain_events(timeout=5)
    # Every queue at the highest priority first, then the next.
    assert got == ["high", "one", "low"]
