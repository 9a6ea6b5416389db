"""The embedded broker's transport under races, in real processes.

Writers and readers share one folder and never pause: every message
arrives whole, exactly once, and nothing is left behind. The readers'
temporary folder is on another file system where the machine has one
(/dev/shm), as a tmpfs /tmp would be.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from quop.broker.bell import MAX_BELLS, Bell, Bells
from project_helpers import ROOT, project_env

RACE = r"""
import json, multiprocessing, os, socket, sys, time
from kombu import Connection, Queue

folder, count, readers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
options = {"data_folder_in": folder, "data_folder_out": folder,
           "control_folder": folder + "/control", "polling_interval": 0}
PAD = "x" * 200_000  # large enough that encoding a message takes a while

def connect():
    return Connection("filesystem://", transport="quop.broker:Transport", transport_options=options)

def write(first):
    with connect() as connection:
        producer = connection.Producer(serializer="json")
        for n in range(first, count, 2):
            producer.publish({"n": n, "pad": PAD}, routing_key="race", declare=[Queue("race")])

def read(results, stop):
    got, broken = [], []
    with connect() as connection:
        def on_message(body, message):
            got.append(body["n"] if body["pad"] == PAD else None)
            message.ack()
        with connection.Consumer(Queue("race"), callbacks=[on_message], accept=["json"]):
            while not stop.is_set():
                try:
                    connection.drain_events(timeout=0.01)
                except socket.timeout:
                    pass
                except ValueError as error:
                    broken.append(repr(error))
    results.put((got, broken))

if __name__ == "__main__":
    results, stop = multiprocessing.Queue(), multiprocessing.Event()
    reading = [multiprocessing.Process(target=read, args=(results, stop)) for _ in range(readers)]
    writing = [multiprocessing.Process(target=write, args=(first,)) for first in (0, 1)]
    for process in reading + writing:
        process.start()
    for process in writing:
        process.join()
    got, broken = [], []
    deadline = time.monotonic() + 120
    # Stop the readers once the folder holds no message.
    while any(name.endswith(".msg") for name in os.listdir(folder)) and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(0.5)
    stop.set()
    for _ in reading:
        some, bad = results.get(timeout=60)
        got += some
        broken += bad
    for process in reading:
        process.join()
    print(json.dumps({"got": sorted(got, key=lambda n: -1 if n is None else n), "broken": broken}))
"""


@pytest.fixture
def other_temporary_folder():
    """A temporary folder on another file system than the tests', where there is one."""
    if not os.path.isdir("/dev/shm"):
        yield None
        return
    folder = tempfile.mkdtemp(prefix="quop-test-", dir="/dev/shm")
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("readers", [1, 3])
def test_readers_racing_writers_get_every_message_whole_and_once(tmp_path, other_temporary_folder, readers):
    folder = tmp_path / "broker"
    (folder / "control").mkdir(parents=True)
    env = project_env(tmp_path / "var")
    if other_temporary_folder:
        env["TMPDIR"] = other_temporary_folder
    completed = subprocess.run(
        [sys.executable, "-c", RACE, str(folder), "200", str(readers)], cwd=str(ROOT),
        env=env, capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr
    outcome = json.loads(completed.stdout.strip().splitlines()[-1])
    assert outcome["broken"] == []
    assert outcome["got"] == list(range(200))
    # Nothing half-written or half-taken is left behind (.stamp holds the last stamp given).
    assert sorted(p.name for p in folder.iterdir()) == [".bells", ".stamp", ".taken", "control"]
    assert list((folder / ".taken").iterdir()) == []
    assert list((folder / ".bells").iterdir()) == []


FORKED = r"""
import json, os, sys
from kombu import Connection, Queue

folder = sys.argv[1]
options = {"data_folder_in": folder, "data_folder_out": folder, "control_folder": folder + "/control"}

def counts():
    taken = os.path.join(folder, ".taken")
    return {"queued": sum(n.endswith(".msg") for n in os.listdir(folder)),
            "held": sum(n.endswith(".msg") for o in os.listdir(taken) for n in os.listdir(os.path.join(taken, o)))}

connection = Connection("filesystem://", transport="quop.broker:Transport", transport_options=options)
producer = connection.Producer(serializer="json")
for n in range(2):
    producer.publish({"n": n}, routing_key="q", declare=[Queue("q")])
with connection.Consumer(Queue("q"), callbacks=[lambda body, message: None], accept=["json"]):
    connection.drain_events(timeout=5)
    connection.drain_events(timeout=5)
    held = counts()
    child = os.fork()
    if child == 0:
        connection.close()  # as a pool process could, with what it inherited
        os._exit(0)
    os.waitpid(child, 0)
    after_child = counts()
connection.close()
print(json.dumps({"held": held, "after_child": after_child, "after_owner": counts()}))
"""


def run_on_a_fresh_folder(tmp_path, script, *args):
    """What `script` printed last, as JSON, run on a fresh broker folder given as its first argument."""
    folder = tmp_path / "broker"
    (folder / "control").mkdir(parents=True)
    completed = subprocess.run(
        [sys.executable, "-c", script, str(folder), *args], cwd=str(ROOT),
        env=project_env(tmp_path / "var"), capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.strip().splitlines()[-1])


def test_only_the_process_that_took_a_message_gives_it_back(tmp_path):
    outcome = run_on_a_fresh_folder(tmp_path, FORKED)
    # A forked child closing its copy of the connection leaves its parent's
    # messages held; the parent's own close gives them back.
    assert outcome == {"held": {"queued": 0, "held": 2}, "after_child": {"queued": 0, "held": 2},
                       "after_owner": {"queued": 2, "held": 0}}


BINDS = r"""
import json, multiprocessing, os, sys
from kombu import Connection, Exchange, Queue

folder, binders, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
options = {"data_folder_in": folder, "data_folder_out": folder, "control_folder": folder + "/control"}

def connect():
    return Connection("filesystem://", transport="quop.broker:Transport", transport_options=options)

def bind(go, exchange, n):
    with connect() as connection:
        channel = connection.default_channel
        go.wait()
        Queue(f"q{n}", Exchange(exchange, type="direct"), routing_key=f"q{n}", channel=channel).declare()

def look(go, exchange, found):
    # A sender at a first start: it reads the table while the binders create it.
    with connect() as connection:
        channel = connection.default_channel
        go.wait()
        for _ in range(200):
            channel.get_table(exchange)
        found.put(sorted(q.queue for q in channel.get_table(exchange)))

if __name__ == "__main__":
    multiprocessing.set_start_method("fork")
    tables = []
    for r in range(rounds):
        go, found, exchange = multiprocessing.Event(), multiprocessing.Queue(), f"x{r}"
        processes = [multiprocessing.Process(target=bind, args=(go, exchange, n)) for n in range(binders)]
        processes.append(multiprocessing.Process(target=look, args=(go, exchange, found)))
        for process in processes:
            process.start()
        go.set()
        for process in processes:
            process.join()
        found.get(timeout=30)
        with connect() as connection:
            tables.append(sorted(q.queue for q in connection.default_channel.get_table(exchange)))
    print(json.dumps({"tables": tables, "set_aside": sorted(os.listdir(folder + "/rejected"))
                      if os.path.isdir(folder + "/rejected") else []}))
"""


def test_binds_at_once_on_a_fresh_folder_all_hold_and_readers_meanwhile_set_nothing_aside(tmp_path):
    outcome = run_on_a_fresh_folder(tmp_path, BINDS, "6", "4")
    assert outcome == {"tables": [[f"q{n}" for n in range(6)]] * 4, "set_aside": []}


CLOCKS = r"""
import json, os, sys, time
clock = {"monotonic": 9999.998, "wall": 1_000_000_000.0}
time.monotonic = lambda: clock["monotonic"]
time.time = lambda: clock["wall"]
time.time_ns = lambda: int(clock["wall"] * 1e9)
from kombu import Connection, Queue

folder = sys.argv[1]
options = {"data_folder_in": folder, "data_folder_out": folder, "control_folder": folder + "/control"}
connection = Connection("filesystem://", transport="quop.broker:Transport", transport_options=options)
producer = connection.Producer(serializer="json")
replies = Queue("replies", message_ttl=60, expires=600)

def send(n, queue, **now):
    clock.update(now)
    producer.publish({"n": n}, routing_key=queue.name, declare=[queue])
    clock["wall"] += 0.001

def drain(queue):
    # A reader of its own, which lists the folder afresh.
    got = []
    with Connection("filesystem://", transport="quop.broker:Transport", transport_options=options) as reader:
        simple = reader.SimpleQueue(queue)
        while True:
            try:
                message = simple.get(block=False)
            except simple.Empty:
                return got
            got.append(message.payload["n"])
            message.ack()

ordered = Queue("ordered")
send(0, ordered)
# Renamed as a version that named messages by the monotonic clock would have: it waited before the upgrade.
[first] = [name for name in os.listdir(folder) if name.endswith(".ordered.msg")]
os.rename(os.path.join(folder, first), os.path.join(folder, "12345_000000" + first.partition("_")[2]))
send(1, ordered, monotonic=9999.999)  # 9999999 ms
send(2, ordered, monotonic=10000.001)  # 10000001 ms: one more digit
send(3, ordered, monotonic=0.5)  # a reboot: the monotonic clock starts again
send(4, ordered, wall=clock["wall"] - 3600)  # the clock set back an hour
send(5, replies, monotonic=10000.002, wall=1_000_000_100.0)
send(6, replies)
# After a reboot, 30 s later by the wall clock, then 90 s: the first is within its 60 s, then neither.
clock.update(monotonic=1.0, wall=1_000_000_130.0)
fresh = drain("replies")
send(7, replies, wall=1_000_000_100.0)
clock.update(monotonic=2.0, wall=1_000_000_190.0)
print(json.dumps({"ordered": drain("ordered"), "fresh": fresh, "late": drain("replies")}))
"""


def test_order_and_expiry_hold_across_a_power_of_ten_a_reboot_and_a_clock_set_back(tmp_path):
    assert run_on_a_fresh_folder(tmp_path, CLOCKS) == {"ordered": [0, 1, 2, 3, 4], "fresh": [5, 6], "late": []}


# Pipes a reader holds open, so that each looks like a live reader's bell.
HOLD_OPEN = r"""
import os, sys
held = [os.open(path, os.O_RDONLY | os.O_NONBLOCK) for path in sys.argv[1:]]
print("holding", flush=True)
sys.stdin.read()
"""

# Crowds in .bells, each named to sort before a real reader's bell: (name of the n-th, a pipe)
CROWDS = {
    "pipes of another's naming": (lambda n: f"0-crowd-{n:04d}", True),
    "pipes named as live readers' bells": (lambda n: f"{n:016x}~{n:012x}", True),
    "plain files": (lambda n: f"0-file-{n:04d}", False),
}


def held_open(folder):
    """How many descriptors of this process are open on files in `folder`."""
    held = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            held += os.readlink(f"/proc/self/fd/{fd}").startswith(f"{folder}/")
        except OSError:
            pass  # the listing's own
    return held


@pytest.mark.parametrize("crowd", CROWDS)
def test_a_sender_rings_every_live_reader_however_many_bells_come_first(tmp_path, crowd):
    name_of, pipes = CROWDS[crowd]
    crowd_size = MAX_BELLS + 44
    bells = tmp_path / ".bells"
    bells.mkdir()
    paths = [str(bells / name_of(n)) for n in range(crowd_size)]
    for path in paths:
        if pipes:
            os.mkfifo(path)
        else:
            open(path, "w").close()
    holder = subprocess.Popen([sys.executable, "-c", HOLD_OPEN, *paths], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True) if pipes else None
    reader = Bell(str(tmp_path), "f" * 16)
    sender = Bells(str(tmp_path))
    try:
        if holder:
            assert holder.stdout.readline() == "holding\n"
        assert sorted(os.listdir(bells))[-1] == os.path.basename(reader.path)
        rung = []
        for _ in range(2):  # a fresh sender's first ring, then one from the bells it keeps open
            sender.ring()
            rung.append(reader.empty())
        # Its descriptors stay bounded however many bells there are (the reader holds two of its own).
        assert held_open(bells) <= MAX_BELLS + 2
    finally:
        sender.close()
        reader.close()
        if holder:
            holder.kill()
            holder.wait()
    assert rung == [1, 1]


DELETED_WHILE_SENDING = r"""
import json, os, sys
from kombu import Connection, Queue

folder = sys.argv[1]
options = {"data_folder_in": folder, "data_folder_out": folder, "control_folder": folder + "/control"}
events = Queue("celeryev.x", auto_delete=True, expires=60, message_ttl=5)

def connect():
    return Connection("filesystem://", transport="quop.broker:Transport", transport_options=options)

with connect() as sender, connect() as reader:
    reader.default_channel.queue_declare(queue=events.name, auto_delete=True,
                                         arguments={"x-expires": 60000, "x-message-ttl": 5000})
    producer = sender.Producer(serializer="json")
    producer.publish({"n": 0}, routing_key=events.name)  # the sender now knows the queue
    channel = sender.default_channel
    put = channel._put

    def deleted_meanwhile(queue, payload, **kwargs):
        # The reader deletes its queue after the sender has looked at it, before the message lands.
        reader.default_channel.queue_delete(queue)
        return put(queue, payload, **kwargs)

    channel._put = deleted_meanwhile
    producer.publish({"n": 1}, routing_key=events.name)
print(json.dumps(sorted(name for name in os.listdir(folder) if name.endswith(".msg"))))
"""


def test_a_message_sent_while_its_queue_is_deleted_does_not_stay_behind(tmp_path):
    assert run_on_a_fresh_folder(tmp_path, DELETED_WHILE_SENDING) == []
