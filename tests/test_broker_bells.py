"""The descriptors a sender of the embedded broker holds on the readers' bells, in real processes.

A sender keeps the bells open between rings. However many threads send,
through Celery's producer pool or on connections of their own, a process
holds one descriptor a bell; the last connection closed, or dropped
unclosed, it holds none, and a reader's bell dropped unclosed is removed.
A real worker runs every task sent meanwhile.
"""
import json
import subprocess
import sys

from project_helpers import ROOT, Worker, project_env

# Consumers of another queue: bells beside the worker's, as Flower or an
# inspect waiting for replies would have.
IDLE_READERS = r"""
import sys
from kombu import Consumer, Queue
from quop.celery import app

connections = [app.connection_for_read() for _ in range(int(sys.argv[1]))]
consumers = [Consumer(c, [Queue("idle")]) for c in connections]
for consumer in consumers:
    consumer.consume()
print("ready", flush=True)
sys.stdin.read()
"""

SENDER = r"""
import gc, json, os, sys, threading
from concurrent.futures import ThreadPoolExecutor
from kombu import Consumer, Queue
from quop.celery import app

THREADS = 24
app.conf.broker_pool_limit = 4
app.conf.broker_pool_acquire_timeout = 10
bells = os.path.join(os.environ["QUOP_VAR_DIR"], "broker", ".bells")

def held():
    found = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            found += os.readlink(f"/proc/self/fd/{fd}").startswith(bells + "/")
        except OSError:
            pass  # the listing's own
    return found

peak, stop = [0], threading.Event()
def watch():
    while not stop.wait(0.001):
        peak[0] = max(peak[0], held())
watcher = threading.Thread(target=watch)
watcher.start()
sent, seen = [], {}

def send(n, **options):
    result = app.send_task("delete_path", args=[f"nothing/{n}"], **options)
    sent.append(result)
    return result

with ThreadPoolExecutor(THREADS) as pool:
    list(pool.map(send, range(10 * THREADS)))
seen["pooled"] = held()

# Each thread on a connection of its own, all open at once.
together = threading.Barrier(THREADS + 1)
def own(n):
    with app.connection_for_write() as connection:
        send(n, connection=connection)
        together.wait(30)
        together.wait(30)
threads = [threading.Thread(target=own, args=(n,)) for n in range(THREADS)]
for thread in threads:
    thread.start()
together.wait(30)
seen["own"] = held()
together.wait(30)
for thread in threads:
    thread.join()

# Connections dropped unclosed: a sender's, and a consumer's with its bell.
for n in range(3):
    connection = app.connection_for_write()
    send(n, connection=connection)
consumer = Consumer(app.connection_for_read(), [Queue("quop-dropped")])
consumer.consume()
readers = len(os.listdir(bells))
del connection, consumer
gc.collect()
app.pool.force_close_all()
seen["closed"] = held()
seen["bells"] = readers, len(os.listdir(bells))
stop.set()
watcher.join()
seen["peak"] = peak[0]
seen["results"] = [result.get(timeout=60) for result in sent]
print(json.dumps(seen))
"""


def test_a_process_holds_one_descriptor_a_bell_however_many_threads_and_connections_send(tmp_path):
    env = project_env(tmp_path / "var")
    with Worker(env, tmp_path / "worker.log", pool="prefork", concurrency=2) as worker:
        idle = subprocess.Popen([sys.executable, "-c", IDLE_READERS, "2"], cwd=str(ROOT), env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert idle.stdout.readline() == "ready\n"
            sender = subprocess.run([sys.executable, "-c", SENDER], cwd=str(ROOT), env=env,
                                    capture_output=True, text=True, timeout=120)
        finally:
            idle.stdin.close()
            idle.wait(30)
        log = worker.log_text()

    assert sender.returncode == 0, sender.stderr
    seen = json.loads(sender.stdout.splitlines()[-1])
    # The worker's bell and the two idle readers'.
    readers = 3
    assert seen["pooled"] == seen["own"] == readers, seen
    # And the dropped consumer's bell: its reading end and its own writer.
    assert seen["peak"] <= readers + 2, seen
    assert seen["closed"] == 0, seen
    assert seen["bells"] == [readers + 1, readers], seen
    assert seen["results"] == [False] * (10 * 24 + 24 + 3)
    assert log.count(" succeeded in ") == 10 * 24 + 24 + 3
