"""The embedded broker's transport: a message is never seen half-written.

A writer process publishes large messages while a reader drains the same
folder without pausing: every message arrives, whole, once.
"""
import json
import subprocess
import sys

from project_helpers import ROOT, project_env

RACE = r"""
import json, multiprocessing, socket, sys, time
from kombu import Connection, Queue

folder, count = sys.argv[1], int(sys.argv[2])
options = {"data_folder_in": folder, "data_folder_out": folder,
           "control_folder": folder + "/control", "polling_interval": 0}

def connect():
    return Connection("filesystem://", transport="quop.broker:Transport", transport_options=options)

def write():
    with connect() as connection:
        producer = connection.Producer(serializer="json")
        for n in range(count):
            # Large enough that encoding it takes a while.
            producer.publish({"n": n, "pad": "x" * 200_000}, routing_key="race", declare=[Queue("race")])

if __name__ == "__main__":
    writer = multiprocessing.Process(target=write)
    got, broken = [], []
    with connect() as connection:
        def on_message(body, message):
            got.append(body["n"] if len(body["pad"]) == 200_000 else None)
            message.ack()
        with connection.Consumer(Queue("race"), callbacks=[on_message], accept=["json"]):
            writer.start()
            deadline = time.monotonic() + 120
            while len(got) < count and time.monotonic() < deadline:
                try:
                    connection.drain_events(timeout=0.01)
                except socket.timeout:
                    pass
                except ValueError as error:
                    broken.append(repr(error))
    writer.join()
    print(json.dumps({"got": got, "broken": broken}))
"""


def test_a_reader_racing_a_writer_gets_every_message_whole(tmp_path):
    folder = tmp_path / "broker"
    (folder / "control").mkdir(parents=True)
    completed = subprocess.run(
        [sys.executable, "-c", RACE, str(folder), "200"], cwd=str(ROOT),
        env=project_env(tmp_path / "var"), capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr
    outcome = json.loads(completed.stdout.strip().splitlines()[-1])
    assert outcome["broken"] == []
    assert outcome["got"] == list(range(200))
    # Nothing half-written is left behind.
    assert sorted(p.name for p in folder.iterdir()) == ["control"]
