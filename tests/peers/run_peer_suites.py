"""Kombu's Redis integration tests on both transports, then Celery's Redis rows on each.

From the pinned releases' own sdists (pip download, kept in .peers/), against
a redis-server on loopback on a free port that this script starts and stops.
Usage: run_peer_suites.py [kombu|celery]... (both by default). Exits non-zero
when a test fails. The Kombu tests in REPLACED check, on the project's
transport, a behaviour it replaced on purpose: they are left out there, and
docs/brokers.md says which protects what and where the project's own tests
show it holds.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
from importlib.metadata import version
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PEERS = ROOT / ".peers"
HERE = Path(__file__).resolve().parent

KOMBU_TESTS = ["t/integration/test_redis.py", "t/integration/test_redis_brpop_qos.py"]
# Kombu's tests that check what the project's transport does otherwise, on purpose; each
# for both of the suite's connections (plain, and with a global_keyprefix).
REPLACED = {
    # A requeued message goes back to the head of its queue, not to the tail.
    "test_redis.py::test_RedisPriority::test_publish_requeue_consume",
    # They look for the message in Kombu's unacked hash, which held lists replace.
    "test_redis.py::test_RedisRestoreVisible::test_restore_visible_requeues_expired_unacked",
    "test_redis.py::test_RedisRestoreAtShutdown::test_unacked_message_requeued_on_connection_close",
    "test_redis.py::test_RedisRestoreBindingLookupFailure::test_failed_requeue_keeps_message_unacked",
    "test_redis.py::test_RedisRestoreBindingLookupFailure::test_failed_restore_visible_keeps_message_unacked",
    # They watch Kombu's BRPOP bookkeeping (_brpop_start, _in_poll), where a take is a script.
    "test_redis_brpop_qos.py::test_hub_pauses_pending_brpop_until_ack",
    "test_redis_brpop_qos.py::test_drain_events_resumes_pending_brpop_without_resending",
}


def replaced_on_ours(files):
    """--deselect options for the REPLACED tests of these files on the project's transport alone."""
    ids = {
        "test_redis.py": ["None-quop", "connection1-quop"],
        "test_redis_brpop_qos.py::test_hub_pauses_pending_brpop_until_ack": ["quop-nil", "quop-message"],
        "test_redis_brpop_qos.py::test_drain_events_resumes_pending_brpop_without_resending": ["quop"],
    }
    options = []
    for test in sorted(REPLACED):
        if f"t/integration/{test.partition('::')[0]}" not in files:
            continue
        variants = ids.get(test) or ids[test.partition("::")[0]]
        options += [f"--deselect=t/integration/{test}[{variant}]" for variant in variants]
    return options


# Celery's integration tests that reach the Redis transport's give-back and control paths.
CELERY_TESTS = [
    "t/integration/test_inspect.py::test_Inspect::test_ping",
    "t/integration/test_inspect.py::test_Inspect::test_query_task",
    "t/integration/test_inspect.py::test_Inspect::test_scheduled",
    "t/integration/test_tasks.py::test_tasks::test_reject_with_requeue_redelivers_and_succeeds",
    "t/integration/test_tasks.py::test_tasks::test_revoke_by_stamped_headers_no_match",
]


def sdist(name):
    """The unpacked sdist of the installed release of `name`."""
    release = version(name)
    folder = PEERS / f"{name}-{release}"
    if not folder.is_dir():
        PEERS.mkdir(exist_ok=True)
        subprocess.run([sys.executable, "-m", "pip", "download", "--quiet", "--no-binary", ":all:", "--no-deps",
                        "--dest", str(PEERS), f"{name}=={release}"], check=True)
        with tarfile.open(PEERS / f"{name}-{release}.tar.gz") as archive:
            archive.extractall(PEERS)
    return folder


def celery_test_packages():
    """A folder with what Celery's integration tests import beyond the project's packages (pydantic)."""
    folder = PEERS / f"site-{sys.version_info[0]}.{sys.version_info[1]}"
    if not (folder / "pydantic").is_dir():
        # The pin of make celery-suite's environment.
        [pin] = [line for line in (ROOT / "requirements-celery-suite.txt").read_text().splitlines()
                 if line.startswith("pydantic==")]
        subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--target", str(folder), pin],
                       check=True)
    return folder


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_redis(folder):
    port = free_port()
    process = subprocess.Popen([shutil.which("redis-server"), "--bind", "127.0.0.1", "--port", str(port),
                                "--dir", str(folder), "--save", "", "--appendonly", "no"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return process, port
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("redis-server did not start")
            time.sleep(0.05)


def pytest(folder, tests, env, *options):
    command = [sys.executable, "-m", "pytest", "-p", "redis_transport_choice", "-p", "no:cacheprovider",
               "-o", "python_classes=test_*", "-q", "-rf", *options, *tests]
    print("+", " ".join(option for option in command if not option.startswith("--deselect")), flush=True)
    return subprocess.run(command, cwd=str(folder), env=env).returncode


def main(which):
    if shutil.which("redis-server") is None:
        raise SystemExit("redis-server is missing (apt-get install redis-server)")
    failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        server, port = start_redis(scratch)
        try:
            env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), str(ROOT)]),
                       REDIS_HOST="127.0.0.1", REDIS_6379_TCP=str(port),
                       QUOP_VAR_DIR=str(Path(scratch) / "var"))
            if "kombu" in which:
                folder = sdist("kombu")
                # Kombu 5.5's suite has no test_redis_brpop_qos.py.
                tests = [test for test in KOMBU_TESTS if (folder / test).is_file()]
                failed |= pytest(folder, tests, env, "--redis-transport=both",
                                 *replaced_on_ours(tests))
            if "celery" in which:
                url = f"redis://127.0.0.1:{port}"
                celery_env = dict(env, TEST_BROKER=f"{url}/0", TEST_BACKEND=f"{url}/1",
                                  PYTHONPATH=os.pathsep.join([env["PYTHONPATH"], str(celery_test_packages())]))
                for name in ("kombu", "quop"):
                    failed |= pytest(sdist("celery"), CELERY_TESTS, celery_env, "-p", "celery.contrib.pytest",
                                     f"--redis-transport={name}")
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(30)
    return failed


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["kombu", "celery"]))
