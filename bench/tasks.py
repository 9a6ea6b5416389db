"""How fast a real worker runs small tasks, on the embedded broker, Redis and RabbitMQ.

    python bench/tasks.py [--tasks N] [--trips N] [--brokers embedded,redis,redis-kombu,rabbitmq] [--set NAME=VALUE ...]

For each broker a worker is started as the README starts it
(`celery -A quop worker -Q quop --concurrency=4`, the prefork pool) with the
project's settings as they are, in a temporary folder of its own; Redis is a
redis-server on 127.0.0.1 on a free port, started and stopped here (the
"redis" column on the project's transport, "redis-kombu" on Kombu's own,
QUOP_REDIS_TRANSPORT=kombu, in the same server and run), and
RabbitMQ one rabbitmq-server node the same way (tests/rabbitmq_nodes.py),
with its results in that Redis where redis-server is installed. Then:

  burst       N small unzip tasks sent at once from another process, and the
              time from the first send to the last result: tasks per second;
  round trip  one delete_path task sent and its result read, the sender polling the
              result every 10 ms, repeated with a short random pause between
              trips so that the worker is caught at every point of its idle
              polling: the median and the 90th percentile;
  run time    what each task itself took, from the worker's log, for scale;
  idle CPU    the worker's processes (the main one and the pool's) over some
              seconds with nothing to do, in per cent of one core;
  stop        an idle worker's exit after SIGTERM, the warm shutdown;
  backlog     N delete_path tasks queued with no worker running, then a
              worker started: tasks per second from its "ready" to its last
              success, for a short and a long queue (a broker that takes
              messages in linear time drains both at one rate).

The table shows the brokers side by side; a broker that cannot run here
(no redis-server, no rabbitmq-server) is shown as such.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from project_helpers import free_port, project_env  # noqa: E402
import rabbitmq_nodes  # noqa: E402
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Targets per figure and broker; a broker without one has none.
BROKERS = ("embedded", "redis", "redis-kombu", "rabbitmq")
TARGETS = {
    "burst": {"embedded": 500, "redis": 300, "rabbitmq": 300},
    "trip": {"embedded": 12, "redis": 10, "rabbitmq": 10},
    "idle": {"embedded": 0.5, "redis": 0.5, "rabbitmq": 0.5},
    "stop": {"embedded": 2.5, "rabbitmq": 2.5},
    "backlog_ratio": {"embedded": 80},
}

CLIENT = textwrap.dedent(r"""
    import json, random, statistics, sys, time
    from quop.celery import app

    tasks, trips = int(sys.argv[1]), int(sys.argv[2])
    conf = app.conf
    report = {"settings": {
        "broker": conf.broker_url.split(":", 1)[0],
        "transport": type(app.connection_for_write().transport).__module__,
        "polling_interval": (conf.broker_transport_options or {}).get("polling_interval"),
        "prefetch_multiplier": conf.worker_prefetch_multiplier,
        "acks_late": conf.task_acks_late,
        "task_events": conf.worker_send_task_events,
        "results": conf.result_backend.split(":", 1)[0],
    }}

    def wait(result):
        return result.get(timeout=120, interval=0.01)

    # One task first, so the worker's pool and the result store are warm.
    wait(app.send_task("unzip", args=["warm.zip"]))

    start = time.perf_counter()
    sent = [app.send_task("unzip", args=[f"burst/{n}.zip"]) for n in range(tasks)]
    outcomes = [wait(result) for result in sent]
    report["burst_seconds"] = time.perf_counter() - start
    report["burst_wrong"] = sum(1 for n, got in enumerate(outcomes) if got != [f"burst/{n}/a.txt"])

    times = []
    rng = random.Random(7)
    for n in range(trips):
        time.sleep(rng.uniform(0.02, 0.2))
        start = time.perf_counter()
        got = wait(app.send_task("delete_path", args=[f"trip/{n}"]))
        times.append(time.perf_counter() - start)
        assert got is False, got
    report["trips"] = times
    print(json.dumps(report))
""")


SENDER = textwrap.dedent(r"""
    import sys
    from quop.celery import app

    for n in range(int(sys.argv[1])):
        app.send_task("delete_path", args=[f"nothing/{n}"])
""")


def write_archives(storage, tasks):
    """A one-file archive per task; each extracts into a folder of its own."""
    storage.mkdir(parents=True)
    names = ["warm"] + [f"burst/{n}" for n in range(tasks)]
    for name in names:
        path = storage / f"{name}.zip"
        path.parent.mkdir(exist_ok=True)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
            zf.writestr("a.txt", b"small " * 20)


class RedisServer:
    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen(
            [shutil.which("redis-server"), "--bind", "127.0.0.1", "--port", str(self.port),
             "--dir", str(self.folder), "--save", "", "--appendonly", "no"],
            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
        )
        deadline = time.monotonic() + 30
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as connection:
                    connection.sendall(b"PING\r\n")
                    if connection.recv(16).startswith(b"+PONG"):
                        return self
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError(f"redis-server did not start on port {self.port}")
            time.sleep(0.05)

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(30)

    def url(self, db):
        return f"redis://127.0.0.1:{self.port}/{db}"


def process_tree(pid):
    """`pid` and its descendants."""
    found = [pid]
    for member in found:
        try:
            children = Path(f"/proc/{member}/task/{member}/children").read_text().split()
        except OSError:
            continue
        found.extend(int(child) for child in children)
    return found


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # utime and stime are fields 14 and 15 of stat; the split starts at field 3.
        total += int(fields[11]) + int(fields[12])
    return total / CLOCK_TICKS


def start_worker(env, log_path):
    """The worker as the README starts it, once it says it is ready."""
    with open(log_path, "w") as log:
        worker = subprocess.Popen(
            [sys.executable, "-m", "celery", "-A", "quop", "worker", "-Q", "quop", "--concurrency=4",
             "--loglevel=INFO", "-n", "bench@%h"],
            cwd=str(ROOT), env=env, stdout=log, stderr=subprocess.STDOUT,
        )
    deadline = time.monotonic() + 120
    while " ready." not in log_path.read_text(errors="replace"):
        if worker.poll() is not None or time.monotonic() > deadline:
            worker.kill()
            raise RuntimeError("the worker did not start:\n" + log_path.read_text(errors="replace"))
        time.sleep(0.02)
    return worker


def measure(broker, tasks, trips, idle_seconds, folder):
    var = folder / "var"
    write_archives(var / "storage", tasks)
    env = project_env(var, **broker["env"])
    log_path = folder / "worker.log"
    worker = start_worker(env, log_path)
    try:
        client = subprocess.run(
            [sys.executable, "-c", CLIENT, str(tasks), str(trips)],
            cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=1800,
        )
        if client.returncode != 0:
            raise RuntimeError("the client failed:\n" + client.stderr[-3000:])
        report = json.loads(client.stdout.strip().splitlines()[-1])

        # Let the last task's bookkeeping settle, then watch the idle worker.
        time.sleep(2)
        pids = process_tree(worker.pid)
        before, start = cpu_seconds(pids), time.monotonic()
        time.sleep(idle_seconds)
        report["idle_percent"] = 100 * (cpu_seconds(pids) - before) / (time.monotonic() - start)

        start = time.monotonic()
        worker.send_signal(signal.SIGTERM)
        worker.wait(120)
        report["stop_seconds"] = time.monotonic() - start
        # What the tasks themselves took, as the worker logs it.
        report["runs"] = [float(seconds) for seconds in
                          re.findall(r"succeeded in ([0-9.]+)s", log_path.read_text(errors="replace"))]
        return report
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.wait()


MAKE_FOLDERS = "import quop.celery, django; django.setup(); " \
    "from quop.folders import create_default_folders; create_default_folders()"


def measure_backlog(broker, count, folder):
    """Tasks per second draining `count` tasks queued before the worker started."""
    var = folder / "var"
    env = project_env(var, QUOP_TASK_EVENTS=0, **broker["env"])
    # The folders a worker would have made: a sender makes none.
    subprocess.run([sys.executable, "-c", MAKE_FOLDERS], cwd=str(ROOT), env=env, check=True, timeout=120)
    subprocess.run([sys.executable, "-c", SENDER, str(count)], cwd=str(ROOT), env=env, check=True,
                   timeout=3600)
    log_path = folder / "worker.log"
    worker = start_worker(env, log_path)
    try:
        start = time.monotonic()
        while True:
            done = log_path.read_text(errors="replace").count(" succeeded in ")
            if done >= count:
                return count / (time.monotonic() - start)
            if worker.poll() is not None or time.monotonic() - start > 3600:
                raise RuntimeError(f"the worker drained {done} of {count}:\n" +
                                   log_path.read_text(errors="replace")[-3000:])
            time.sleep(0.05)
    finally:
        if worker.poll() is None:
            worker.send_signal(signal.SIGTERM)
            worker.wait(120)


def brokers(names, folder, stack):
    """(name, environment or None when it cannot run here, why not)."""
    redis = []

    def redis_server():
        """One redis-server for the Redis column and RabbitMQ's results."""
        if not redis:
            server_folder = folder / "redis-server"
            server_folder.mkdir()
            redis.append(RedisServer(server_folder).__enter__())
            stack.append(redis[0])
        return redis[0]

    for name in names:
        if name == "embedded":
            yield name, {"env": {}}, None
        elif name == "redis":
            if shutil.which("redis-server") is None:
                yield name, None, "no redis-server (apt-get install redis-server)"
                continue
            yield name, {"env": {"CELERY_BROKER_URL": redis_server().url(0),
                                 "CELERY_RESULT_BACKEND": redis_server().url(1)}}, None
        elif name == "redis-kombu":
            if shutil.which("redis-server") is None:
                yield name, None, "no redis-server (apt-get install redis-server)"
                continue
            yield name, {"env": {"CELERY_BROKER_URL": redis_server().url(3),
                                 "CELERY_RESULT_BACKEND": redis_server().url(4),
                                 "QUOP_REDIS_TRANSPORT": "kombu"}}, None
        elif name == "rabbitmq":
            reason = rabbitmq_nodes.missing()
            if reason:
                yield name, None, reason
                continue
            node = rabbitmq_nodes.Cluster(1, prefix="quop-bench-rabbitmq-").__enter__()
            stack.append(node)
            env = {"CELERY_BROKER_URL": node.url()}
            # Results where a cluster keeps them, in Redis, when it is here:
            # the column then measures the broker, not the result store.
            if shutil.which("redis-server") is not None:
                env["CELERY_RESULT_BACKEND"] = redis_server().url(2)
            yield name, {"env": env}, None
        else:
            raise SystemExit(f"unknown broker {name!r}: choose from {', '.join(BROKERS)}")


def verdict(value, target, higher_is_better):
    if target is None:
        return ""
    good = value >= target if higher_is_better else value <= target
    return "" if good else " (missed)"


def table(results, tasks, trips, backlogs):
    names = list(results)
    rows = [["figure"] + names + ["target"]]

    def row(label, key, show, higher_is_better=False):
        cells = [label]
        for index, name in enumerate(names):
            report = results[name]
            if isinstance(report, str):
                cells.append(report if key == "burst" else "")
                continue
            value = report[key]
            cells.append(show(value) + verdict(value, TARGETS.get(key, {}).get(name), higher_is_better))
        wanted = []
        for name, target in TARGETS.get(key, {}).items():
            if name in names:
                sign = ">=" if higher_is_better else "<="
                wanted.append(f"{name} {sign} {show(target)}")
        cells.append(", ".join(wanted))
        rows.append(cells)

    for report in results.values():
        if isinstance(report, dict):
            report["burst"] = tasks / report["burst_seconds"]
            report["trip"] = 1000 * statistics.median(report["trips"])
            report["trip90"] = 1000 * sorted(report["trips"])[int(0.9 * (len(report["trips"]) - 1))]
            report["idle"] = report["idle_percent"]
            report["stop"] = report["stop_seconds"]
            if len(backlogs) > 1:
                report["backlog_ratio"] = 100 * report[f"backlog{backlogs[-1]}"] / report[f"backlog{backlogs[0]}"]

    row(f"burst of {tasks} unzip tasks, --concurrency=4", "burst", lambda v: f"{v:.0f} tasks/s", True)
    row(f"round trip, median of {trips}", "trip", lambda v: f"{v:.1f} ms")
    rows.append(["round trip, 90th percentile"] + [
        f"{r['trip90']:.1f} ms" if isinstance(r, dict) else "" for r in results.values()] + [""])
    rows.append(["a task's own run time, median (worker's log)"] + [
        f"{1000 * statistics.median(r['runs']):.1f} ms" if isinstance(r, dict) and r["runs"] else ""
        for r in results.values()] + [""])
    row("idle worker's CPU, % of one core", "idle", lambda v: f"{v:.2f} %")
    row("idle worker's stop, SIGTERM to exit", "stop", lambda v: f"{v:.2f} s")
    for count in backlogs:
        row(f"a backlog of {count} delete_path tasks drained", f"backlog{count}",
            lambda v: f"{v:.0f} tasks/s", True)
    if len(backlogs) > 1:
        row(f"the backlog of {backlogs[-1]}'s rate, of {backlogs[0]}'s", "backlog_ratio",
            lambda v: f"{v:.0f} %", True)

    ours, theirs = results.get("redis"), results.get("redis-kombu")
    if isinstance(ours, dict) and isinstance(theirs, dict):
        # Within 10 % of Kombu's own transport: burst at least 90 % of its rate, trip at most 110 %.
        burst, trip = 100 * ours["burst"] / theirs["burst"], 100 * ours["trip"] / theirs["trip"]
        shown = f"{burst:.0f} %{verdict(burst, 90, True)}, {trip:.0f} %{verdict(trip, 110, False)}"
        rows.append(["redis of redis-kombu: burst rate, round trip"]
                    + [shown if name == "redis" else "" for name in names] + ["redis: burst >= 90 %, trip <= 110 %"])

    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = ["| " + " | ".join(cell.ljust(w) for cell, w in zip(r, widths)) + " |" for r in rows]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tasks", type=int, default=200, help="tasks in the burst (200)")
    parser.add_argument("--trips", type=int, default=50, help="single round trips (50)")
    parser.add_argument("--idle", type=float, default=6.0, help="seconds of idle CPU measured (6)")
    parser.add_argument("--brokers", default=",".join(BROKERS), help=",".join(BROKERS))
    parser.add_argument("--backlogs", default="1000,16000",
                        help="queue lengths drained, shortest first (1000,16000); none: 0")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                        help="a variable for the worker and the sender, e.g. QUOP_TASK_EVENTS=0")
    options = parser.parse_args()
    extra = dict(item.split("=", 1) for item in options.set)
    backlogs = [int(n) for n in options.backlogs.split(",") if int(n) > 0]

    results = {}
    settings = {}
    stack = []
    with tempfile.TemporaryDirectory(prefix="quop-bench-tasks-") as scratch:
        folder = Path(scratch)
        try:
            for name, broker, missing in brokers(options.brokers.split(","), folder, stack):
                if broker is None:
                    results[name] = missing
                    continue
                print(f"{name}: {options.tasks} tasks, {options.trips} round trips ...", file=sys.stderr)
                own = folder / name
                own.mkdir()
                broker["env"].update(extra)
                report = measure(broker, options.tasks, options.trips, options.idle, own)
                if report["burst_wrong"]:
                    raise SystemExit(f"{name}: {report['burst_wrong']} tasks of the burst went wrong")
                for count in backlogs:
                    print(f"{name}: a backlog of {count} ...", file=sys.stderr)
                    drained = own / f"backlog-{count}"
                    drained.mkdir()
                    report[f"backlog{count}"] = measure_backlog(broker, count, drained)
                results[name] = report
                settings[name] = report["settings"]
        finally:
            for server in stack:
                server.__exit__()

    print(table(results, options.tasks, options.trips, backlogs))
    for name, used in settings.items():
        shown = ", ".join(f"{key}={value}" for key, value in used.items() if key != "broker")
        print(f"{name}: {shown}")


if __name__ == "__main__":
    main()
