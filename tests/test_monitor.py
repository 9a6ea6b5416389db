"""The monitor: Flower started through quop.monitor, watched in a real browser.

The browser test needs Debian's chromium; where it is missing the test is
skipped, except in CI, which installs it and must run this; likewise its
run on Redis with redis-server. With
QUOP_MONITOR_SCREENSHOT=path/to.png the browser test also saves the tasks page
there (docs/monitor-tasks.png is made that way).
"""
import base64
import html.parser
import json
import os
import secrets
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

from conftest import run_python
from project_helpers import (
    ROOT, LocalHTTPServer, Worker, client, free_port, project_env, run_the_three_tasks, stop,
)
from test_worker_redis import redis_url  # noqa: F401 (a fixture)

BROWSER_NAMES = ("chromium", "chromium-browser")


def monitor_env(var, **overrides):
    env = {name: value for name, value in project_env(var, **overrides).items()
           if not name.startswith("FLOWER_") or name in overrides}
    return env


class Flower:
    """`python -m quop.monitor` on a free port, logging to a file, stopped with SIGTERM."""

    def __init__(self, env, log_path, *args):
        self.env = env
        self.log_path = log_path
        self.port = free_port()
        self.args = args

    def __enter__(self):
        self.log = open(self.log_path, "w")
        env = dict(self.env)
        if "ASAN_OPTIONS" in env:
            # Flower exits with its event and inspection threads still running,
            # which LeakSanitizer reports as the interpreter's thread records;
            # memory errors are still caught, and the workers' leaks still counted.
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "quop.monitor", f"--port={self.port}", *self.args],
            cwd=str(ROOT), env=env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            try:
                self.get("/healthcheck")
                return self
            except urllib.error.HTTPError:
                return self
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.__exit__()
                    raise AssertionError(f"Flower did not start:\n{self.log_text()}")
                time.sleep(0.2)

    def __exit__(self, *exc):
        stop(self.process, grace=30)
        self.log.close()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def get(self, path, login=None):
        request = urllib.request.Request(self.url(path))
        if login:
            request.add_header("Authorization", "Basic " + base64.b64encode(login.encode()).decode())
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.read()

    def status(self, path, login=None):
        try:
            return self.get(path, login)[0]
        except urllib.error.HTTPError as error:
            return error.code

    def log_text(self):
        return self.log_path.read_text(errors="replace")


class _Rows(html.parser.HTMLParser):
    """The text of each cell of each row in the body of the tasks table."""

    def __init__(self):
        super().__init__()
        self.rows, self._in_body, self._cell = [], False, None

    def handle_starttag(self, tag, attrs):
        if tag == "tbody":
            self._in_body = True
        elif self._in_body and tag == "tr":
            self.rows.append([])
        elif self._in_body and tag == "td" and self.rows:
            self._cell = []

    def handle_endtag(self, tag):
        if tag == "tbody":
            self._in_body = False
        elif tag == "td" and self._cell is not None:
            self.rows[-1].append("".join(self._cell).strip())
            self._cell = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    found = next(filter(None, map(shutil.which, BROWSER_NAMES)), None)
    if found is None:
        if os.environ.get("CI"):
            pytest.fail("chromium is missing; .ci/run installs it with apt-get")
        pytest.skip("no browser to render Flower's pages (apt-get install chromium)")
    profile = tmp_path_factory.mktemp("chromium-profile")

    # The browser is not under test: it runs without the sanitizer runtime
    # that make sanitize preloads into every process.
    env = {name: value for name, value in os.environ.items()
           if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")}

    def run(url, *options):
        # --no-sandbox: tests run as root in CI, where Chromium's sandbox refuses to start.
        completed = subprocess.run(
            [found, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             "--no-first-run", f"--user-data-dir={profile}", "--virtual-time-budget=10000",
             *options, url],
            env=env, capture_output=True, text=True, timeout=120)
        assert completed.returncode == 0, completed.stderr[-3000:]
        return completed.stdout

    return run


def rendered_tasks(browser, flower):
    """{task id: its row's cells} from the tasks page as the browser built it.

    The cells: name, id, state, args, kwargs, result, received, started, runtime, worker.
    """
    rows = _Rows()
    rows.feed(browser(flower.url("/tasks"), "--dump-dom"))
    return {row[1]: row for row in rows.rows if len(row) > 5}


def wait_until_flower_listens(browser, env, flower):
    """Flower sees only events sent after it has bound its queue: send a task until one shows."""
    deadline = time.monotonic() + 60
    while True:
        [sent] = client(env, [("delete_path", ["warm-up"])])
        if sent["id"] in rendered_tasks(browser, flower):
            return
        assert time.monotonic() < deadline, flower.log_text()


@pytest.mark.parametrize("broker", ["embedded", "redis"])
def test_the_tasks_page_shows_each_task_with_its_state(browser, tmp_path, request, broker):
    var = tmp_path / "var"
    if broker == "redis":
        redis_url = request.getfixturevalue("redis_url")
        env = monitor_env(var, CELERY_BROKER_URL=f"{redis_url}/4", CELERY_RESULT_BACKEND=f"{redis_url}/5")
    else:
        env = monitor_env(var)
    with LocalHTTPServer() as http, Worker(env, tmp_path / "worker.log"), \
            Flower(env, tmp_path / "flower.log") as flower:
        wait_until_flower_listens(browser, env, flower)
        sent = run_the_three_tasks(env, http, var / "storage")
        [refused] = client(env, [("unzip", ["../../etc/passwd"])])
        assert refused.get("error") == "PathRefused", refused

        expected = {task_id: (name, "SUCCESS") for name, task_id in sent}
        expected[refused["id"]] = ("unzip", "FAILURE")
        assert {name for name, _ in expected.values()} == {"download", "unzip", "delete_path"}
        deadline = time.monotonic() + 30
        while True:
            shown = {task_id: (row[0], row[2]) for task_id, row in rendered_tasks(browser, flower).items()}
            if all(shown.get(task_id) == row for task_id, row in expected.items()) \
                    or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        assert {task_id: shown.get(task_id) for task_id in expected} == expected

        # Flower's HTTP API stays closed without a login, even on loopback.
        assert flower.status("/api/workers") == 401

        if broker == "embedded" and os.environ.get("QUOP_MONITOR_SCREENSHOT"):
            browser(flower.url("/tasks"), "--window-size=1500,640", "--force-device-scale-factor=0.75",
                    f"--screenshot={os.path.abspath(os.environ['QUOP_MONITOR_SCREENSHOT'])}")


def test_a_long_download_shows_its_progress_in_the_tasks_page(browser, tmp_path):
    env = monitor_env(tmp_path / "var")
    with LocalHTTPServer() as http, Worker(env, tmp_path / "worker.log"), \
            Flower(env, tmp_path / "flower.log") as flower:
        wait_until_flower_listens(browser, env, flower)
        # A million bytes over about four seconds.
        [sent] = client(env, [("download", [http.url("trickle/1000000"), "slow.bin"])], wait=None)
        seen = []
        deadline = time.monotonic() + 60
        while not seen or seen[-1][0] != "SUCCESS":
            assert time.monotonic() < deadline, (seen, (tmp_path / "worker.log").read_text())
            row = rendered_tasks(browser, flower).get(sent["id"])
            if row:
                seen.append((row[2], row[5]))

    progress = [result for state, result in seen if state == "PROGRESS"]
    assert progress, seen
    for result in progress:
        done, of, total, unit = result.split()
        assert (of, total, unit) == ("of", "1000000", "bytes") and 0 < int(done) <= 1000000, result
    assert "'bytes': 1000000" in seen[-1][1]


DECISIONS = r"""
import json, os
CASES = os.environ["CASES"]
from quop.monitor import Refused, flower_arguments
outcomes = []
for argv, environ in json.loads(CASES):
    try:
        outcomes.append(flower_arguments(argv, environ))
    except Refused as refusal:
        outcomes.append("refused: " + str(refusal))
report(outcomes)
"""

LOGIN_HINT = "set FLOWER_BASIC_AUTH=user:password"
STARTS = [
    # (argv, environment, what Flower gets or the start of the refusal)
    ([], {}, ["--address=127.0.0.1", "--port=5555"]),
    (["--port=6000", "--address=::1"], {}, ["--address=::1", "--port=6000"]),
    (["--address=localhost"], {}, ["--address=localhost", "--port=5555"]),
    (["--address=127.9.8.7", "--max-tasks=50"], {}, ["--address=127.9.8.7", "--port=5555", "--max-tasks=50"]),
    ([], {"FLOWER_ADDRESS": "127.0.0.2", "FLOWER_PORT": "7000"}, ["--address=127.0.0.2", "--port=7000"]),
    # The command line wins over Flower's environment, as in Flower.
    (["--address=127.0.0.1"], {"FLOWER_ADDRESS": "0.0.0.0"}, ["--address=127.0.0.1", "--port=5555"]),
    (["--address=0.0.0.0", "--basic_auth=ann:pw1,bob:pw2"], {},
     ["--address=0.0.0.0", "--port=5555", "--basic_auth=ann:pw1,bob:pw2"]),
    (["--address=0.0.0.0"], {"FLOWER_BASIC_AUTH": "ann:pw"}, ["--address=0.0.0.0", "--port=5555"]),
    (["--address=0.0.0.0", "--auth=.*@example\\.org"], {},
     ["--address=0.0.0.0", "--port=5555", "--auth=.*@example\\.org"]),
    # Refused: an open address without a login, however it is asked for.
    (["--address=0.0.0.0"], {}, "refused: Flower is not started on 0.0.0.0 (port 5555) without a login"),
    (["--address="], {}, "refused: Flower is not started on every interface"),
    (["--address=::"], {}, "refused: Flower is not started on ::"),
    (["--address=192.0.2.10"], {}, "refused: Flower is not started on 192.0.2.10"),
    (["--address=monitor.example.org"], {}, "refused: Flower is not started on monitor.example.org"),
    ([], {"FLOWER_ADDRESS": "0.0.0.0"}, "refused: Flower is not started on 0.0.0.0"),
    (["--address=127.0.0.1", "--address=0.0.0.0"], {}, "refused: Flower is not started on 0.0.0.0"),
    (["--address=0.0.0.0", "--basic-auth="], {}, "refused: Flower is not started on 0.0.0.0"),
    (["--address=0.0.0.0", "--basic-auth=ann"], {}, "refused: the basic authentication entry 'ann' is not user:password"),
    (["--address=0.0.0.0", "--basic-auth=ann:pw,:pw"], {}, "refused: the basic authentication entry ':pw'"),
    (["--address"], {}, "refused: --address needs a value: write --address=VALUE"),
]


def test_the_launcher_decides_the_address_and_refuses_an_open_one_without_a_login(tmp_path):
    outcomes = run_python(DECISIONS, fixture=None, env={
        "QUOP_VAR_DIR": str(tmp_path / "var"), "CASES": json.dumps([case[:2] for case in STARTS])}).result
    for (argv, environ, expected), outcome in zip(STARTS, outcomes):
        if isinstance(expected, str):
            assert isinstance(outcome, str) and outcome.startswith(expected), (argv, environ, outcome)
            if "without a login" in expected:
                assert LOGIN_HINT in outcome and "--address=127.0.0.1" in outcome
        else:
            assert outcome == expected, (argv, environ)


@pytest.mark.parametrize("how", [["--address=0.0.0.0"], []])
def test_an_open_address_without_a_login_is_refused_before_anything_listens(tmp_path, how):
    port = free_port()
    env = monitor_env(tmp_path / "var", **({} if how else {"FLOWER_ADDRESS": "0.0.0.0"}))
    started = subprocess.run([sys.executable, "-m", "quop.monitor", f"--port={port}", *how],
                             cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=60)
    assert started.returncode == 2
    assert started.stderr.startswith("quop.monitor: Flower is not started on 0.0.0.0")
    assert LOGIN_HINT in started.stderr
    with pytest.raises(OSError):
        urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5)


def test_with_basic_authentication_the_pages_and_the_api_need_the_login(tmp_path):
    login = f"watcher:{secrets.token_urlsafe(16)}"
    env = monitor_env(tmp_path / "var", FLOWER_BASIC_AUTH=login)
    with Flower(env, tmp_path / "flower.log", "--address=0.0.0.0") as flower:
        for path in ("/tasks", "/api/tasks"):
            assert flower.status(path) == 401
            assert flower.status(path, "watcher:wrong") == 401
            assert flower.status(path, login) == 200
