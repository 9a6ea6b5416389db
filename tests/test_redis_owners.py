"""Redis: a consumer owns what it took, alive while its lease is renewed.

Each message taken moves in one Redis step into its consumer's held list;
a consumer whose lease is gone has its held messages put back at the head
of their queues, once, by any live worker. Workers and servers here are
real processes, killed with SIGKILL; the leases are shortened to a second
or two where a test waits for one to run out.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from pathlib import Path

import pytest
import redis

from quop.broker.redis import owner as owners, scripts
from quop.broker.redis.names import Names
from project_helpers import ROOT, LocalHTTPServer, Worker, celery, client, free_port, project_env, wait_for
from test_worker_redis import redis_url  # noqa: F401 (a fixture)

pytestmark = pytest.mark.servers

# A worker of the project, its leases shortened (LEASE seconds, renewed five
# times as often), or killed by its own hand the instant a take's reply is read.
WORKER = r"""
import json, os, signal, sys
from quop.celery import app
from quop.broker.redis import owner, transport

options = json.loads(sys.argv[1])
if options.get("lease"):
    owner.LEASE_SECONDS = options["lease"]
    owner.RENEW_EVERY = options["lease"] / 5
    owner.SWEEP_LOCK_SECONDS = options["lease"]
if options.get("die_after_take"):
    def die(self, reply):
        os.kill(os.getpid(), signal.SIGKILL)
    transport.Channel._took = die
if options.get("requeue_until_redelivered"):
    from celery.exceptions import Reject
    @app.task(name="requeue_until_redelivered", bind=True)
    def requeue_until_redelivered(self):
        # Celery's own pattern: given back once, run the second time.
        if not self.request.delivery_info.get("redelivered"):
            raise Reject("not yet", requeue=True)
        return "redelivered"
app.conf.broker_transport_options = options.get("transport_options", {})
app.worker_main(["worker", "-Q", options.get("queues", "quop"), "--pool", options.get("pool", "solo"),
                 "--concurrency", str(options.get("concurrency", 1)), "--loglevel=INFO",
                 "--prefetch-multiplier", str(options.get("prefetch", 1)),
                 "-n", options["name"] + "@%h", "--without-gossip", "--without-heartbeat"]
                + ([] if options.get("mingle") else ["--without-mingle"]))
"""


class ScriptWorker(Worker):
    """A Worker started from WORKER with these options."""

    def __init__(self, env, log_path, **options):
        super().__init__(env, log_path, name=options.setdefault("name", "quop-test"), session=True)
        self.options = options

    def __enter__(self):
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([sys.executable, "-c", WORKER, json.dumps(self.options)],
                                        cwd=str(ROOT), env=self.env, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        return self

    def wait_ready(self):
        deadline = time.monotonic() + 120
        while " ready." not in self.log_text():
            assert self.process.poll() is None and time.monotonic() < deadline, self.log_text()
            time.sleep(0.1)
        return self


def environment(tmp_path, url, database):
    return project_env(tmp_path / "var", CELERY_BROKER_URL=f"{url}/{database}",
                       CELERY_RESULT_BACKEND=f"{url}/{database}")


def ended(env, ids):
    """The stored state of each task, from the Redis result store or the results folder."""
    backend = env.get("CELERY_RESULT_BACKEND")
    if backend is None:
        folder = Path(env["QUOP_VAR_DIR"]) / "results"
        found = [folder / f"celery-task-meta-{task_id}" for task_id in ids]
        return [json.loads(path.read_bytes())["status"] if path.exists() else None for path in found]
    store = redis.Redis.from_url(backend)
    return [None if raw is None else json.loads(raw)["status"]
            for raw in store.mget([f"celery-task-meta-{task_id}" for task_id in ids])]


def task_ids(log, event):
    """The task ids of the log's lines of this event ("received", "succeeded in")."""
    return [line.split("[")[2].split("]")[0] for line in log.splitlines() if f"] {event}" in line]


def test_a_worker_killed_the_instant_its_take_returns_loses_nothing(redis_url, tmp_path):
    env = environment(tmp_path, redis_url, 6)
    broker = redis.Redis.from_url(env["CELERY_BROKER_URL"])
    ids = [s["id"] for s in client(env, [("delete_path", [f"none-{i}"]) for i in range(20)], wait=None)]

    with ScriptWorker(env, tmp_path / "dies.log", die_after_take=True, lease=1) as dies:
        assert dies.process.wait(60) == -signal.SIGKILL, dies.log_text()
    # The message it took is nowhere but in its held list.
    [held] = [key for key in broker.keys("_quop.held.*.quop")]
    assert (broker.llen("quop"), broker.llen(held)) == (19, 1)
    first = broker.lrange(held, 0, -1)[0]

    with Worker(env, tmp_path / "worker.log") as worker:
        # A result is stored before the worker logs that its task succeeded.
        wait_for(lambda: ended(env, ids) == ["SUCCESS"] * 20
                 and len(task_ids(worker.log_text(), "succeeded in")) >= 20, 60, worker.log_text)
        log = worker.log_text()
    # The one it took was the first sent; every task ran once.
    assert json.loads(first)["headers"]["id"] == ids[0]
    assert sorted(task_ids(log, "succeeded in")) == sorted(ids)
    assert broker.keys("_quop.held.*") == []


def test_a_task_longer_than_three_leases_runs_once_with_another_worker_sweeping(redis_url, tmp_path):
    """The solo pool runs the task on the event loop's thread: the lease must not wait for it."""
    env = environment(tmp_path, redis_url, 7)
    with LocalHTTPServer() as http, \
            ScriptWorker(env, tmp_path / "runs.log", name="runs", lease=1) as runs, \
            ScriptWorker(env, tmp_path / "sweeps.log", name="sweeps", lease=1) as sweeps:
        runs.wait_ready()
        sweeps.wait_ready()
        sweeps.signal_group(signal.SIGSTOP)  # the task goes to `runs`
        [outcome] = client(env, [("download", [http.url("trickle/40000"), "slow.bin"])], wait=None)
        wait_for(lambda: http.server.hits, 60, runs.log_text)
        sweeps.signal_group(signal.SIGCONT)
        [outcome] = client(env, ids=[outcome["id"]])
        hits = list(http.server.hits)
        sweeper_log = sweeps.log_text()
    assert outcome.get("result", {}).get("bytes") == 40000, outcome
    # Four seconds of trickle, four leases: one request, nothing received by the sweeper.
    assert hits == ["/trickle/40000"]
    assert "received" not in sweeper_log and "returned" not in sweeper_log


def test_a_worker_killed_while_two_others_sweep_has_each_message_run_once(redis_url, tmp_path):
    env = environment(tmp_path, redis_url, 8)
    with LocalHTTPServer() as http:
        url = http.url("drip/" + str(3 << 16))
        ids = [s["id"] for s in client(env, [("download", [url, f"burst/{i}.bin"]) for i in range(24)],
                                       wait=None)]
        with ScriptWorker(env, tmp_path / "first.log", name="first", lease=1, pool="prefork",
                          concurrency=4) as first:
            first.wait_ready()
            storage = tmp_path / "var" / "storage" / "burst"
            wait_for(lambda: len(list(storage.glob("*.bin"))) >= 4, 60, first.log_text)
            first.kill_group()
        done_by_first = set(task_ids(first.log_text(), "succeeded in"))
        with ScriptWorker(env, tmp_path / "second.log", name="second", lease=1) as second, \
                ScriptWorker(env, tmp_path / "third.log", name="third", lease=1) as third:
            # A task the first stored but did not log was taken again: wait until it is logged too.
            wait_for(lambda: ended(env, ids) == ["SUCCESS"] * 24
                     and set(ids) - done_by_first
                     <= set(task_ids(second.log_text() + third.log_text(), "succeeded in")), 60,
                     lambda: second.log_text() + third.log_text())
            logs = second.log_text() + third.log_text()
    received = task_ids(logs, "received")
    # Each message went back once: the rest of the burst ran once each, and what the first
    # finished at most once more (killed before its acknowledgement reached Redis).
    assert sorted(set(received)) == sorted(received), logs
    assert set(ids) - done_by_first <= set(received), logs
    assert len(set(received) & done_by_first) <= 4, logs


@pytest.mark.parametrize("options", [
    # Its safety-net look 20 s apart: each answer within 10 s came from a wake-up.
    {"transport_options": {"polling_interval": 20}},
    # Its channel consumed mingle's reply queue first, then these.
    {"mingle": True},
], ids=["woken", "after-mingle"])
def test_a_worker_of_two_queues_takes_from_either(redis_url, tmp_path, options):
    env = environment(tmp_path, redis_url, 10)
    with ScriptWorker(env, tmp_path / "worker.log", queues="a,b", **options) as worker:
        worker.wait_ready()
        for queue in ("b", "a", "b"):
            [outcome] = client(env, [("delete_path", ["none"], {}, {"queue": queue})], wait=10)
            assert outcome.get("result") is False, (outcome, worker.log_text())


def test_inspect_call_and_purge_see_held_and_waiting_tasks(redis_url, tmp_path):
    """A worker of one process runs one stalled download and holds one more; two wait in the queue."""
    env = environment(tmp_path, redis_url, 11)
    broker = redis.Redis.from_url(env["CELERY_BROKER_URL"])
    with LocalHTTPServer() as http, ScriptWorker(env, tmp_path / "worker.log", pool="prefork",
                                                 prefetch=2) as worker:
        worker.wait_ready()
        sent = client(env, [("download", [http.url("stall"), f"stalled-{i}.bin"]) for i in range(4)], wait=None)
        wait_for(lambda: http.server.hits and broker.llen("quop") == 2, 60, worker.log_text)
        with ThreadPoolExecutor(2) as both:
            active, reserved = both.map(lambda what: celery(env, "inspect", what, "--json", "--timeout=2"),
                                        ["active", "reserved"])
        called = celery(env, "call", "delete_path", "--args", '["none"]', "--queue", "quop")
        held = sum(broker.llen(key) for key in broker.keys("_quop.held.*.quop"))
        purged = celery(env, "purge", "-f", "-Q", "quop")
        left = broker.llen("quop")
        http.server.release.set()
    ids = lambda output: {task["id"] for tasks in json.loads(output.stdout.splitlines()[-1]).values()
                          for task in tasks}
    # The first two sent are held, one running and one waiting for the process (Celery's
    # versions differ on whether one handed to the pool still counts as reserved).
    assert held == 2
    assert len(ids(active)) == 1, active.stdout + active.stderr
    assert ids(active) | ids(reserved) <= {sent[0]["id"], sent[1]["id"]}, active.stdout + reserved.stdout
    assert called.returncode == 0 and len(called.stdout.strip()) == 36, called.stderr
    # The two waiting and the one called are purged; what the worker holds is its own.
    assert "Purged 3 messages" in purged.stdout and left == 0, purged.stdout + purged.stderr


@pytest.fixture
def dead_owner(redis_url):
    """An owner whose lease is gone, holding a, b, c (taken in that order) from queue `q`."""
    client = redis.Redis.from_url(f"{redis_url}/9")
    client.flushdb()
    names = Names()
    owner = owners.Owner(client, names)
    client.rpush("q", "a", "b", "c", "d")
    owner.open()
    owners.KEEPER.forget(owner)
    owner.hold_from(["q"])
    take = client.register_script(scripts.TAKE)
    taken = [take(args=["", names.held(owner.id, ""), 1, "", "1q"]) for _ in range(3)]
    assert [message for _, message in taken] == [b"d", b"c", b"b"]
    client.delete(names.lease(owner.id))
    yield client, names, owner
    client.flushdb()


def test_sweepers_at_once_return_each_held_message_once_at_the_head_in_order(dead_owner):
    client, names, owner = dead_owner
    go = threading.Barrier(8)

    def sweep_without_the_lock():
        go.wait()
        return owners.return_owner(client, names, owner.id, "sweep", client.register_script(scripts.RETURN_OWNER))

    results = []
    threads = [threading.Thread(target=lambda: results.append(sweep_without_the_lock())) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(results) == [0] * 7 + [3]
    # The head is the right end: the first taken is the next out.
    assert client.lrange("q", 0, -1) == [b"a", b"b", b"c", b"d"]
    assert (client.smembers(names.owners), client.keys("_quop.held.*")) == (set(), [])
    assert client.llen(names.wake("q")) == 1


def test_a_live_owner_is_not_swept_and_a_reject_after_a_sweep_returns_nothing_twice(dead_owner):
    client, names, owner = dead_owner
    client.set(names.lease(owner.id), "1", ex=10)
    owners.sweep(client, names)
    assert client.llen(owner.held["q"]) == 3
    client.delete(names.lease(owner.id))
    owners.sweep(client, names)
    assert client.llen(owner.held["q"]) == 3, "swept again within the turn of the first sweep"
    client.delete(names.sweep_lock)
    owners.sweep(client, names)
    assert client.lrange("q", 0, -1) == [b"a", b"b", b"c", b"d"]
    # The owner, not knowing, rejects one of them with requeue: it is not doubled.
    owner.give_back([(owner.held["q"], "q", b"d")])
    assert client.lrange("q", 0, -1) == [b"a", b"b", b"c", b"d"]


@contextmanager
def redis_server(folder, port, *options):
    process = subprocess.Popen([shutil.which("redis-server"), "--bind", "127.0.0.1", "--port", str(port),
                                "--dir", str(folder), "--save", "", *options],
                               stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                assert process.poll() is None and time.monotonic() < deadline, "redis-server did not start"
                time.sleep(0.05)
        yield process
    finally:
        process.terminate()
        process.wait(30)


def test_a_redis_restarted_mid_burst_loses_nothing_held(tmp_path):
    """With appendonly yes and a password in the URL; the worker reconnects on its own.

    The results go to their folder: a task that finds its result store gone fails, whatever the broker.
    """
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    port, folder = free_port(), tmp_path / "redis"
    folder.mkdir()
    options = ("--appendonly", "yes", "--requirepass", "s3cret")
    url = f"redis://:s3cret@127.0.0.1:{port}"
    env = project_env(tmp_path / "var", CELERY_BROKER_URL=f"{url}/0")
    storage = tmp_path / "var" / "storage" / "burst"
    with LocalHTTPServer() as http:
        source = http.url("drip/" + str(3 << 16))
        with redis_server(folder, port, *options) as server:
            with Worker(env, tmp_path / "folders.log"):  # the results folder is a worker's to make
                pass
            ids = [s["id"] for s in client(env, [("download", [source, f"burst/{i}.bin"]) for i in range(40)],
                                           wait=None)]
            worker = Worker(env, tmp_path / "worker.log", pool="prefork", concurrency=4).__enter__()
            wait_for(lambda: len(list(storage.glob("*.bin"))) >= 8, 60, worker.log_text)
            server.terminate()  # a shutdown: Redis writes its append-only file
            server.wait(30)
        try:
            with redis_server(folder, port, *options):
                wait_for(lambda: ended(env, ids) == ["SUCCESS"] * 40, 90, worker.log_text)
        finally:
            worker.__exit__()
    assert sorted(os.listdir(storage)) == sorted(f"{i}.bin" for i in range(40))


class OldRedis:
    """A server on loopback that answers as Redis `version` would, enough for a client to connect."""

    def __init__(self, version):
        self.version = version.encode()
        self.info = f"# Server\r\nredis_version:{version}\r\n".encode()
        self.listener = socket.create_server(("127.0.0.1", 0))
        # Closing a socket does not wake a thread in accept(): it looks now and then, and close() joins it,
        # so that no thread of it outlives the test process (LeakSanitizer counts such a thread).
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            connection.settimeout(None)
            threading.Thread(target=self._answer, args=(connection,), daemon=True).start()

    def _answer(self, connection):
        reader = connection.makefile("rb")
        with connection, reader:
            while True:
                command = self._command(reader)
                if command is None:
                    return
                if command == b"PING":
                    connection.sendall(b"+PONG\r\n")
                elif command == b"INFO":
                    connection.sendall(b"$%d\r\n%s\r\n" % (len(self.info), self.info))
                elif command == b"HELLO":
                    # Newer clients ask for RESP3: a map.
                    connection.sendall(b"%%2\r\n$7\r\nversion\r\n$%d\r\n%s\r\n$5\r\nproto\r\n:3\r\n"
                                       % (len(self.version), self.version))
                else:
                    connection.sendall(b"+OK\r\n")

    @staticmethod
    def _command(reader):
        """The name of the next command (an array of bulk strings), or None at the end."""
        head = reader.readline()
        if not head.startswith(b"*"):
            return None
        parts = []
        for _ in range(int(head[1:])):
            length = int(reader.readline()[1:])
            parts.append(reader.read(length + 2)[:-2])
        return parts[0].upper()

    def close(self):
        self.stop.set()
        self.thread.join(10)
        self.listener.close()


def test_a_redis_older_than_6_2_is_refused_at_start_in_one_line(tmp_path):
    server = OldRedis("6.0.16")
    try:
        completed = subprocess.run([sys.executable, "-m", "celery", "-A", "quop", "worker", "-Q", "quop"],
                                   cwd=str(ROOT), capture_output=True, text=True, timeout=120,
                                   env=project_env(tmp_path / "var",
                                                   CELERY_BROKER_URL=f"redis://127.0.0.1:{server.port}/0"))
    finally:
        server.close()
    assert completed.returncode == 1
    assert completed.stderr.splitlines()[-1] == (
        "the Redis server of CELERY_BROKER_URL runs Redis 6.0.16; the project's Redis transport needs "
        "Redis 6.2 or newer: upgrade it, or set QUOP_REDIS_TRANSPORT=kombu for Kombu's own transport")


def got_body(text):
    """A text body as Kombu stores it in the message."""
    import base64
    return base64.b64encode(text.encode()).decode()


def test_a_plain_kombu_client_acks_rejects_to_the_head_and_gives_back_on_close(redis_url):
    """Without Celery's event loop: drain_events, and basic_get's messages too."""
    from kombu import Connection, Exchange, Queue

    store = redis.Redis.from_url(f"{redis_url}/12")
    store.flushdb()
    queue = Queue("own", Exchange("own", type="direct"), routing_key="own")
    with Connection(f"{redis_url}/12", transport="quop.broker.redis.transport:Transport") as connection:
        producer = connection.Producer()
        for body in ("one", "two", "three"):
            producer.publish(body, exchange=queue.exchange, routing_key="own", declare=[queue])
        got = []
        with connection.Consumer(queue, callbacks=[lambda body, message: got.append(message)],
                                 prefetch_count=1):
            connection.drain_events(timeout=5)
            [held] = store.keys("_quop.held.*.own")
            assert (store.llen(held), store.llen("own")) == (1, 2)
            got.pop().reject(requeue=True)
            assert json.loads(store.lindex("own", -1))["body"] == got_body("one") and store.llen(held) == 0
            connection.drain_events(timeout=5)
            assert got[0].payload == "one"
            got.pop().ack()
            assert store.llen(held) == 0 and store.llen("own") == 2
            connection.drain_events(timeout=5)  # "two", held as the channel closes
        fetched = queue(connection.default_channel).get()  # basic_get
        assert fetched.payload == "three" and store.llen("own") == 0
    # Closed unacknowledged: both are back, and no owner is left.
    assert sorted(json.loads(raw)["body"] for raw in store.lrange("own", 0, -1)) == [got_body("three"),
                                                                                     got_body("two")]
    assert store.keys("_quop.held.*") == [] and store.smembers("_quop.owners") == set()
    assert 0 < store.ttl("_quop.wake.own") <= 60


def test_rediss_with_a_password_in_the_url_takes_and_acknowledges(tmp_path):
    """TLS as Kombu sets it up for rediss:// (no certificate check unless the URL asks for one)."""
    if shutil.which("redis-server") is None or shutil.which("openssl") is None:
        pytest.skip("redis-server or openssl is not installed")
    folder, port = tmp_path / "redis", free_port()
    folder.mkdir()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", str(folder / "key.pem"), "-out", str(folder / "cert.pem")],
                   check=True, capture_output=True, timeout=60)
    tls = ("--port", "0", "--tls-port", str(port), "--tls-cert-file", str(folder / "cert.pem"),
           "--tls-key-file", str(folder / "key.pem"), "--tls-auth-clients", "no", "--requirepass", "s3cret")
    env = project_env(tmp_path / "var", CELERY_BROKER_URL=f"rediss://:s3cret@127.0.0.1:{port}/0")
    with redis_server(folder, port, *tls), Worker(env, tmp_path / "worker.log") as worker:
        [outcome] = client(env, [("delete_path", ["none"])], wait=30)
        log = worker.log_text()
    assert outcome.get("result") is False, (outcome, log)


@pytest.mark.parametrize("pause, runs", [(2, 1), (8, 2)], ids=["shorter-than-the-lease", "longer"])
def test_a_worker_paused_within_its_lease_keeps_its_task_and_past_it_says_so(redis_url, tmp_path, pause, runs):
    """QUOP_REDIS_LEASE from the environment, shortened to 4 s: a pause within it costs nothing;
    past it the other worker runs the task too, and the paused one logs it in one line as it resumes."""
    env = dict(environment(tmp_path, redis_url, 2), QUOP_REDIS_LEASE="4")
    with LocalHTTPServer() as http, \
            Worker(env, tmp_path / "paused.log", name="paused", session=True) as paused, \
            Worker(env, tmp_path / "other.log", name="other", session=True) as other:
        other.signal_group(signal.SIGSTOP)  # the task goes to `paused`
        [sent] = client(env, [("download", [http.url("trickle/40000"), "slow.bin"])], wait=None)
        wait_for(lambda: http.server.hits, 60, paused.log_text)
        other.signal_group(signal.SIGCONT)
        paused.signal_group(signal.SIGSTOP)
        time.sleep(pause)
        paused.signal_group(signal.SIGCONT)
        [outcome] = client(env, ids=[sent["id"]])
        wait_for(lambda: len(http.server.hits) == runs and "succeeded" in paused.log_text(), 30,
                 lambda: paused.log_text() + other.log_text())
        lines = [line for line in paused.log_text().splitlines() if "had expired" in line]
    assert outcome.get("result", {}).get("bytes") == 40000, outcome
    assert http.server.hits == ["/trickle/40000"] * runs
    assert len(lines) == runs - 1, lines
