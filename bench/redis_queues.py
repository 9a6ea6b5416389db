"""How a worker consuming many queues takes from Redis, on the project's transport and Kombu's.

    python bench/redis_queues.py [--queues 1,100,1000] [--tasks 200]

For each count a worker (`celery -A quop worker -Q quop,extra-1,...`, the
prefork pool of four) consumes that many queues of one redis-server on
127.0.0.1, started and stopped here, first on the project's transport, then
on Kombu's (QUOP_REDIS_TRANSPORT=kombu); another process sends the tasks
(delete_path) to the queue quop at once and reads every result. Printed:
the seconds from the first send to the last result, and the project's time
as a share of Kombu's (the goal: linear in the number of queues, within
10 % of Kombu's at each count).
"""
import argparse
import json
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests"))
from project_helpers import project_env  # noqa: E402
from tasks import RedisServer  # noqa: E402

SENDER = textwrap.dedent(r"""
    import json, sys, time
    from quop.celery import app

    app.send_task("delete_path", args=["warm"]).get(timeout=120)
    start = time.perf_counter()
    sent = [app.send_task("delete_path", args=[f"none/{n}"]) for n in range(int(sys.argv[1]))]
    for result in sent:
        result.get(timeout=600, interval=0.01)
    print(json.dumps(time.perf_counter() - start))
""")


def run(env, queues, tasks, log_path):
    names = ["quop"] + [f"extra-{n}" for n in range(1, queues)]
    with open(log_path, "w") as log:
        worker = subprocess.Popen(
            [sys.executable, "-m", "celery", "-A", "quop", "worker", "-Q", ",".join(names), "--concurrency=4",
             "--loglevel=INFO", "-n", "bench@%h", "--without-mingle", "--without-gossip"],
            cwd=str(ROOT), env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 300
        while " ready." not in log_path.read_text(errors="replace"):
            if worker.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the worker did not start:\n" + log_path.read_text(errors="replace")[-3000:])
            time.sleep(0.05)
        sender = subprocess.run([sys.executable, "-c", SENDER, str(tasks)], cwd=str(ROOT), env=env,
                                capture_output=True, text=True, timeout=3600)
        if sender.returncode != 0:
            raise RuntimeError("the sender failed:\n" + sender.stderr[-3000:])
        return json.loads(sender.stdout.strip().splitlines()[-1])
    finally:
        worker.send_signal(signal.SIGTERM)
        try:
            worker.wait(120)
        except subprocess.TimeoutExpired:
            worker.kill()
            worker.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queues", default="1,100,1000", help="queue counts (1,100,1000)")
    parser.add_argument("--tasks", type=int, default=200, help="tasks sent to the queue quop (200)")
    options = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory(prefix="quop-bench-queues-") as scratch:
        folder = Path(scratch)
        (folder / "redis").mkdir()
        with RedisServer(folder / "redis") as server:
            database = 0
            for count in map(int, options.queues.split(",")):
                seconds = {}
                for transport in ("quop", "kombu"):
                    database += 1
                    own = folder / f"{transport}-{count}"
                    env = project_env(own / "var", CELERY_BROKER_URL=server.url(database),
                                      CELERY_RESULT_BACKEND=server.url(database), QUOP_REDIS_TRANSPORT=transport,
                                      QUOP_TASK_EVENTS=0)
                    print(f"{count} queues, {transport}'s transport ...", file=sys.stderr)
                    seconds[transport] = run(env, count, options.tasks, folder / f"{transport}-{count}.log")
                rows.append((count, seconds["quop"], seconds["kombu"]))
    print(f"| queues | {options.tasks} tasks, project's transport | Kombu's | project's / Kombu's |")
    print("|---|---|---|---|")
    for count, ours, kombu in rows:
        print(f"| {count} | {ours:.2f} s | {kombu:.2f} s | {100 * ours / kombu:.0f} % |")


if __name__ == "__main__":
    main()
