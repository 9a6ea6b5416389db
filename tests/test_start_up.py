"""Start-up with a bad setting: one line that names the variable (or option) and what to change.

Each case runs a real process, as a user starts it: a worker, a sender (a
Python client, and `celery call`) or the monitor. A sender makes no folders.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

from project_helpers import ROOT, Worker, client, free_port, output_until, project_env, wait_for
from test_redis_owners import redis_server
from test_worker_rabbitmq import rabbitmq  # noqa: F401 (a fixture)

SEND = "from quop.celery import app; app.send_task('delete_path', args=['x'])"
COMMANDS = {
    "worker": ["-m", "celery", "-A", "quop", "worker", "-Q", "quop", "--pool=solo",
               "--without-mingle", "--without-gossip", "--without-heartbeat"],
    "sender": ["-c", SEND],
    "celery call": ["-m", "celery", "-A", "quop", "call", "delete_path", "--args=[\"x\"]"],
    "monitor": ["-m", "quop.monitor"],
    # As where Flower, the monitor extra, is not installed.
    "monitor without Flower": ["-c", "import runpy, sys; sys.modules['flower'] = None; "
                               "runpy.run_module('quop.monitor', run_name='__main__')"],
}
CLOSED = "redis://127.0.0.1:{closed}"
SECRET = "s3cret"
SECRET_CLOSED = "redis://:" + SECRET + "@127.0.0.1:{closed}"
BOTH_DOWN = re.compile(
    r"kombu\.exceptions\.OperationalError: cannot reach the broker \(Error 111 connecting to "
    r"127\.0\.0\.1:{closed}\. Connection refused\.\); start it, or set CELERY_BROKER_URL to one that runs|"
    r"builtins\.RuntimeError: cannot reach the result backend \(Error 111 connecting to "
    r"127\.0\.0\.1:{closed}\. Connection refused\.\); start it, or set CELERY_RESULT_BACKEND to one that "
    r"runs \(the broker comes after it, and was not tried\)")
CONFIGURED = "django.core.exceptions.ImproperlyConfigured: "
WORDS = "must be one of 1, true, yes, on or 0, false, no, off, got 'maybe'"

CASES = [
    # (process, environment, extra arguments, what the line says; {file}, {var}, {closed} filled in)
    ("worker", {"DJANGO_TIME_ZONE": "Mars/Base"}, [],
     CONFIGURED + "DJANGO_TIME_ZONE must be a time zone name such as UTC or Europe/Paris, got 'Mars/Base'"),
    ("monitor", {"DJANGO_TIME_ZONE": "Mars/Base"}, ["--port={port}"], CONFIGURED + "DJANGO_TIME_ZONE must be a time zone"),
    ("worker", {"QUOP_STORAGE_ROOT": "{file}"}, [],
     CONFIGURED + "QUOP_STORAGE_ROOT must name a folder, but {file} is a file; choose another path"),
    ("worker", {"QUOP_VAR_DIR": "{file}/var"}, [],
     CONFIGURED + "QUOP_VAR_DIR must name a folder, but {file}/var lies under {file}, which is a file"),
    ("sender", {"QUOP_VAR_DIR": "{file}/var"}, [], CONFIGURED + "QUOP_VAR_DIR must name a folder"),
    ("worker", {"QUOP_STORAGE_ROOT": "{var}/missing"}, [],
     CONFIGURED + "QUOP_STORAGE_ROOT names the folder {var}/missing, which does not exist; "
     "create it (mkdir -p) or correct the path"),
    ("worker", {"CELERY_RESULT_BACKEND": "file://{var}/missing"}, [],
     CONFIGURED + "CELERY_RESULT_BACKEND names the folder {var}/missing, which does not exist"),
    ("worker", {"CELERY_BROKER_URL": "bogus://"}, [],
     CONFIGURED + "CELERY_BROKER_URL names the transport 'bogus', which Kombu does not know"),
    # Only the scheme is repeated: the rest of a URL may hold a password.
    ("celery call", {"CELERY_BROKER_URL": "redis://127.0.0.1//;rabbit://guest:secret@host//"}, [],
     CONFIGURED + "CELERY_BROKER_URL names the transport 'rabbit', which Kombu does not know"),
    ("sender", {"CELERY_RESULT_BACKEND": "nosuch+db://x"}, [],
     CONFIGURED + "CELERY_RESULT_BACKEND names the result backend 'nosuch', which Celery does not know"),
    ("worker", {"DJANGO_DEBUG": "maybe"}, [], CONFIGURED + "DJANGO_DEBUG " + WORDS),
    ("sender", {"QUOP_TASK_EVENTS": "maybe"}, [], CONFIGURED + "QUOP_TASK_EVENTS " + WORDS),
    ("worker", {"QUOP_UNZIP_MAX_BYTES": "lots"}, [], CONFIGURED + "QUOP_UNZIP_MAX_BYTES must be a whole number"),
    ("worker", {"CELERY_WORKER_CONCURRENCY": "all"}, [],
     CONFIGURED + "CELERY_WORKER_CONCURRENCY must be a whole number greater than 0 and at most 1024, got 'all'"),
    ("sender", {"QUOP_DOWNLOAD_ALLOWED_NETWORKS": "10.0.0.1/8"}, [],
     CONFIGURED + "QUOP_DOWNLOAD_ALLOWED_NETWORKS must be networks in CIDR form"),
    # Mistyped URLs, shown with their passwords masked (no case's output may hold SECRET).
    ("worker", {"CELERY_RESULT_BACKEND": "redis//:" + SECRET + "@localhost:6379/1"}, [],
     CONFIGURED + "CELERY_RESULT_BACKEND is 'redis//***@localhost:6379/1', neither a URL ('://' is missing "
     "after the scheme) nor a backend class (module:Class); write a URL such as redis://host:6379/1"),
    ("celery call", {"CELERY_RESULT_BACKEND": "redis:quop:" + SECRET + "@localhost:6379/1"}, [],
     CONFIGURED + "CELERY_RESULT_BACKEND is 'redis:***@localhost:6379/1', neither a URL"),
    ("celery call", {"CELERY_BROKER_URL": "amqp//quop:" + SECRET + "@rabbit-1:5672//"}, [],
     CONFIGURED + "CELERY_BROKER_URL holds 'amqp//***@rabbit-1:5672//', which is no URL: '://' is missing "
     "after the transport's name; write a URL such as redis://host:6379/0 or amqp://user:password@host:5672//"),
    # One node of a failover list mistyped: that one is shown.
    ("worker", {"CELERY_BROKER_URL": "amqp://quop:" + SECRET + "@rabbit-1//;amqp//quop:" + SECRET + "@rabbit-2//"},
     [], CONFIGURED + "CELERY_BROKER_URL holds 'amqp//***@rabbit-2//', which is no URL"),
    ("worker", {"CELERY_BROKER_URL": "redis://:" + SECRET + "@localhost:63 79/0"}, [],
     CONFIGURED + "CELERY_BROKER_URL holds 'redis://***@localhost:63 79/0', whose host or port cannot be read"),
    ("celery call", {"CELERY_RESULT_BACKEND": "redis://:" + SECRET + "@[::1/1"}, [],
     CONFIGURED + "CELERY_RESULT_BACKEND holds 'redis://***@[::1/1', whose host or port cannot be read "
     "(Invalid IPv6 URL); write it as scheme://user:password@host:port/..."),
    # After the retries.
    ("celery call", {"CELERY_BROKER_URL": CLOSED + "/0", "CELERY_RESULT_BACKEND": "rpc://"}, [],
     "kombu.exceptions.OperationalError: cannot reach the broker (Error 111 connecting to "
     "127.0.0.1:{closed}. Connection refused.); start it, or set CELERY_BROKER_URL to one that runs"),
    # Both down: the first one tried is named, and the other said to be untried.
    ("sender", {"CELERY_BROKER_URL": SECRET_CLOSED + "/0", "CELERY_RESULT_BACKEND": SECRET_CLOSED + "/1"}, [],
     BOTH_DOWN),
    ("celery call", {"CELERY_BROKER_URL": SECRET_CLOSED + "/0", "CELERY_RESULT_BACKEND": SECRET_CLOSED + "/1"},
     [], BOTH_DOWN),
    # Nothing there yet for a sender on the embedded broker, and it makes nothing.
    # (the result folder or the broker's, whichever the version's Celery opens first).
    ("sender", {}, [], re.compile(
        r"(builtins\.FileNotFoundError|celery\.exceptions\.ImproperlyConfigured): the folder {var}/\S+ is "
        r"not there yet: a worker creates the folders of QUOP_VAR_DIR as it starts; start one first "
        r"\(make worker\), or set QUOP_VAR_DIR to the folder a worker uses")),
    ("monitor", {}, ["--port=notaport"], "quop.monitor: --port must be a port number from 1 to 65535, got 'notaport'"),
    ("monitor", {"FLOWER_PORT": "http"}, [], "quop.monitor: FLOWER_PORT must be a port number from 1 to 65535"),
    # Flower reads its variables even where an option overrides them.
    ("monitor", {"FLOWER_PORT": "http"}, ["--port={port}"], "quop.monitor: FLOWER_PORT must be a port number"),
    ("monitor without Flower", {}, [],
     'quop.monitor: Flower is not installed; install the monitor extra: pip install "quop[monitor]"'),
    ("monitor", {}, ["--port={busy}"], "quop.monitor: port {busy} on 127.0.0.1 is in use by another process; "
     "stop it, or choose another with --port=NUMBER"),
]


def said_besides_running_as_root(stderr):
    """The lines of `stderr` but Celery's warning to a worker run as root (as in CI), which comes first."""
    lines = stderr.splitlines()
    starts = [n for n, line in enumerate(lines) if "SecurityWarning" in line]
    if os.geteuid() == 0 and starts:
        # The warnings module ends the warning with its source line, indented.
        ends = [n for n, line in enumerate(lines) if n > starts[0] and line.startswith("  ") and line.strip()]
        lines = lines[ends[0] + 1:]
    return lines


@pytest.fixture
def busy_port():
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        yield held.getsockname()[1]


@pytest.mark.parametrize("process, environment, arguments, said", CASES,
                         ids=[f"{case[0]}-{'-'.join(case[1]) or ' '.join(case[2]) or 'nothing'}" for case in CASES])
def test_a_bad_setting_stops_start_up_in_one_line(tmp_path, busy_port, process, environment, arguments, said):
    file = tmp_path / "file"
    file.write_text("not a folder")
    var = tmp_path / "var"
    names = {"file": file, "var": var, "closed": free_port(), "busy": busy_port, "port": free_port()}
    env = project_env(var, **{name: value.format(**names) for name, value in environment.items()})
    command = [part.format(**names) for part in COMMANDS[process] + arguments]
    completed = subprocess.run([sys.executable, *command], cwd=str(ROOT), env=env,
                               capture_output=True, text=True, timeout=120)

    assert completed.returncode != 0
    assert SECRET not in completed.stdout + completed.stderr
    [line] = said_besides_running_as_root(completed.stderr) or [""]
    if isinstance(said, str):
        assert line.startswith(said.format(**names)), completed.stderr
    else:
        escaped = {name: re.escape(str(value)) for name, value in names.items()}
        assert re.fullmatch(said.pattern.format(**escaped), line), completed.stderr
    if process != "worker":
        # Nothing but the worker (and the monitor, which did not start) makes folders.
        assert not var.exists()


def test_a_worker_retrying_brokers_that_are_down_never_shows_their_passwords(tmp_path):
    # As Celery does, the worker keeps trying; its banner and each retry name the URLs.
    closed = [free_port(), free_port()]
    env = project_env(tmp_path / "var", CELERY_BROKER_URL=";".join(
        f"amqp://quop:{SECRET}@127.0.0.1:{port}//" for port in closed),
        CELERY_RESULT_BACKEND=SECRET_CLOSED.format(closed=free_port()) + "/1")
    text = output_until([sys.executable, *COMMANDS["worker"]], "Trying again", 60, cwd=str(ROOT), env=env)
    # The banner's and the log's URLs masked as every other text is (quop.monitor.reports).
    assert f"Cannot connect to amqp://***@127.0.0.1:{closed[1]}//" in text, text
    assert "results:     redis://***@127.0.0.1" in text, text
    assert SECRET not in text


REFUSED_LOGIN = ("amqp.exceptions.AccessRefused: the broker refused the login (ACCESS_REFUSED - Login was "
                 "refused using authentication mechanism PLAIN. For details see the broker logfile.); check "
                 "the user name, the password and the virtual host in CELERY_BROKER_URL")


@pytest.mark.parametrize("process", ["worker", "sender", "celery call"])
def test_a_wrong_rabbitmq_password_stops_in_one_line_that_says_so(rabbitmq, tmp_path, process):
    url = rabbitmq.url().replace("guest:guest@", f"guest:{SECRET}@")
    env = project_env(tmp_path / "var", CELERY_BROKER_URL=url)
    # A worker ran: the folders are there, and the sender's error is the broker's.
    (tmp_path / "var" / "results").mkdir(parents=True)
    completed = subprocess.run([sys.executable, *COMMANDS[process]], cwd=str(ROOT), env=env,
                               capture_output=True, text=True, timeout=60)
    said = completed.stdout + completed.stderr
    assert completed.returncode == 1
    # The worker shows its banner first, and logs the line.
    [line] = [line for line in said.splitlines() if "AccessRefused" in line or "Traceback" in line]
    assert line.endswith(REFUSED_LOGIN) and SECRET not in said, said


def test_a_redis_result_store_that_is_down_stops_a_sender_in_one_line_at_once(tmp_path):
    # Celery retries for about twenty seconds; the timeout is the bound.
    env = project_env(tmp_path / "var", CELERY_RESULT_BACKEND=f"redis://127.0.0.1:{free_port()}/1")
    (tmp_path / "var" / "broker" / "control").mkdir(parents=True)
    completed = subprocess.run([sys.executable, *COMMANDS["sender"]], cwd=str(ROOT), env=env,
                               capture_output=True, text=True, timeout=10)
    [line] = completed.stderr.splitlines()
    assert re.fullmatch(r"(builtins\.RuntimeError|redis\.exceptions\.ConnectionError): cannot reach the result "
                        r"backend \(Error 111 connecting to 127\.0\.0\.1:\d+\. Connection refused\.\); start it, "
                        r"or set CELERY_RESULT_BACKEND to one that runs.*", line), completed.stderr


def test_a_worker_stores_a_result_once_its_redis_result_store_is_back(tmp_path):
    # The sender's retries are short; the worker's go on until the store answers.
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    port, folder = free_port(), tmp_path / "redis"
    folder.mkdir()
    env = project_env(tmp_path / "var", CELERY_RESULT_BACKEND=f"redis://127.0.0.1:{port}/1")
    with Worker(env, tmp_path / "folders.log"):  # the broker's folder is a worker's to make
        pass
    with redis_server(folder, port):
        [sent] = client(env, [("delete_path", ["nothing-here"])], wait=None)
    with Worker(env, tmp_path / "worker.log") as worker:
        wait_for(lambda: "] received" in worker.log_text(), 30, worker.log_text)
        time.sleep(3)  # the store stays down past the sender's second of retries
        with redis_server(folder, port):
            [outcome] = client(env, ids=[sent["id"]], wait=30)
    assert outcome.get("result") is False, (outcome, worker.log_text())
