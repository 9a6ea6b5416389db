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
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest
import redis

from conftest import run_python
from devtools import Chromium
from project_helpers import (
    ROOT, LocalHTTPServer, ScriptedHTTPServer, Worker, celery, client, free_port, project_env, run_the_three_tasks, stop,
)
from test_worker_rabbitmq import rabbitmq  # noqa: F401 (a fixture)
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
        # SIGINT as a terminal has it, even where the tests run in the background.
        self.process = subprocess.Popen(
            [sys.executable, "-m", "quop.monitor", f"--port={self.port}", *self.args],
            cwd=str(ROOT), env=env, stdout=self.log, stderr=subprocess.STDOUT,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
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

    def get(self, path, login=None, method="GET", data=None, **headers):
        """(status, body) of a request with `headers` (host="..." sets Host:)."""
        request = urllib.request.Request(self.url(path), data=data, method=method,
                                         headers={name.title(): value for name, value in headers.items()})
        if login:
            request.add_header("Authorization", "Basic " + base64.b64encode(login.encode()).decode())
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.read()

    def status(self, path, login=None, method="GET", data=None, **headers):
        try:
            return self.get(path, login, method, data, **headers)[0]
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


@pytest.fixture
def chromium(browser, tmp_path):
    """A page of headless Chromium over DevTools, at a laptop's 1366 by 768."""
    found = next(filter(None, map(shutil.which, BROWSER_NAMES)))
    env = {name: value for name, value in os.environ.items()
           if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")}
    session = Chromium(found, tmp_path / "chromium-profile", env)
    yield session
    session.close()


def rendered_tasks(browser, flower):
    """{task id: its row's cells} from the tasks page as the browser built it.

    The cells: name, id, state, args, kwargs, result, received, started, runtime, worker, exception.
    """
    rows = _Rows()
    rows.feed(browser(flower.url("/tasks"), "--dump-dom"))
    return {row[1]: row for row in rows.rows if len(row) > 5}


def wait_until_flower_listens(browser, env, flower):
    """Flower sees only events sent after it has bound its queue: send a task until one shows.

    Returns the rows then shown.
    """
    deadline = time.monotonic() + 60
    while True:
        [sent] = client(env, [("delete_path", ["warm-up"])])
        rows = rendered_tasks(browser, flower)
        if sent["id"] in rows:
            return rows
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
        # The error text comes from the input: the list shows it as text, not as markup.
        [marked_up] = client(env, [("unzip", ["<b id=bold>photos</b>.zip"])])
        assert marked_up.get("error") == "FileNotFoundError", marked_up

        expected = {task_id: (name, "SUCCESS") for name, task_id in sent}
        expected[refused["id"]] = expected[marked_up["id"]] = ("unzip", "FAILURE")
        assert {name for name, _ in expected.values()} == {"download", "unzip", "delete_path"}
        deadline = time.monotonic() + 30
        while True:
            shown = {task_id: (row[0], row[2]) for task_id, row in rendered_tasks(browser, flower).items()}
            if all(shown.get(task_id) == row for task_id, row in expected.items()) \
                    or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        assert {task_id: shown.get(task_id) for task_id in expected} == expected
        # Each failure shows its exception in its row; nothing else does.
        rows = rendered_tasks(browser, flower)
        assert rows[refused["id"]][10].startswith("PathRefused("), rows[refused["id"]]
        assert refused["message"] in rows[refused["id"]][10].replace("\\'", "'")
        assert rows[marked_up["id"]][10].startswith("FileNotFoundError("), rows[marked_up["id"]]
        assert "<b id=bold>photos</b>" in rows[marked_up["id"]][10]
        assert 'id="bold"' not in browser(flower.url("/tasks"), "--dump-dom")
        assert all(rows[task_id][10] == "" for _, task_id in sent)

        # Flower's HTTP API stays closed without a login, even on loopback.
        assert flower.status("/api/workers") == 401

        if broker == "embedded" and os.environ.get("QUOP_MONITOR_SCREENSHOT"):
            # With a download under way, so that a PROGRESS row shows beside the failures.
            [slow] = client(env, [("download", [http.url("trickle/4000000"), "slow.bin"])], wait=None)
            deadline = time.monotonic() + 30
            while rendered_tasks(browser, flower).get(slow["id"], [None] * 3)[2] != "PROGRESS":
                assert time.monotonic() < deadline, flower.log_text()
            browser(flower.url("/tasks"), "--window-size=1366,1150",
                    f"--screenshot={os.path.abspath(os.environ['QUOP_MONITOR_SCREENSHOT'])}")
    # Kombu's warning of a broker URL without a host, which the project's own never is.
    for log in ("worker.log", "flower.log"):
        assert "No hostname was supplied" not in (tmp_path / log).read_text(errors="replace"), log


def marked_up(column):
    """Markup that, put into the page as HTML, marks the page's body with the column's name."""
    return f"<img src=x onerror=\"document.body.setAttribute('data-xss-{column}', '')\">"


MARKS = {"name": marked_up("name"), "uuid": marked_up("uuid"), "worker": marked_up("worker"),
         # Entities too stay as they were written.
         "args": marked_up("args") + " &lt;kept&gt; &amp;", "kwargs": "{'to': '&quot;" + marked_up("kwargs") + "'}"}

MARKED_UP = r"""
import json, os
from quop.celery import app
marks = json.loads(os.environ["MARKS"])
sent = app.send_task(marks["name"], args=["a"]).id
# What any process that can write to the broker may say of a task, and of its worker.
with app.events.default_dispatcher(hostname=marks["worker"]) as dispatcher:
    for kind in ("task-sent", "task-received"):
        dispatcher.send(kind, uuid=marks["uuid"], name="unzip", args=marks["args"], kwargs=marks["kwargs"])
print(json.dumps(sent))
"""

# Another site's page, reading the monitor's task list from the visitor's browser.
READER = """<!doctype html><html><body><p id="outcome">waiting</p><script>
fetch("{list}").then(answer => answer.text())
  .then(text => {{ document.getElementById("outcome").textContent = "read " + text.length + " bytes"; }})
  .catch(() => {{ document.getElementById("outcome").textContent = "kept from this page"; }});
</script></body></html>"""
DATATABLE_QUERY = ("/tasks/datatable?draw=1&start=0&length=50&search%5Bvalue%5D=&order%5B0%5D%5Bcolumn%5D=0"
                   "&columns%5B0%5D%5Bdata%5D=name&order%5B0%5D%5Bdir%5D=asc")


def test_the_lists_show_hostile_text_as_text_and_other_sites_read_nothing(browser, tmp_path):
    env = monitor_env(tmp_path / "var")
    with Worker(env, tmp_path / "worker.log"), Flower(env, tmp_path / "flower.log") as flower, \
            ScriptedHTTPServer() as other_site:
        shown_before = len(wait_until_flower_listens(browser, env, flower))
        forged = subprocess.run([sys.executable, "-c", MARKED_UP], cwd=str(ROOT), env=dict(env, MARKS=json.dumps(MARKS)),
                                capture_output=True, text=True, timeout=120)
        assert forged.returncode == 0, forged.stderr
        sent = json.loads(forged.stdout)
        deadline = time.monotonic() + 30
        while len(rows := rendered_tasks(browser, flower)) < shown_before + 2:
            assert time.monotonic() < deadline, (rows, flower.log_text())

        # Every column as text: nothing ran, and each cell reads as it was sent.
        pages = {path: browser(flower.url(path), "--dump-dom") for path in ("/tasks", "/workers")}
        for path, page in pages.items():
            body = page[page.find("<body"):]
            assert "data-xss" not in body[:body.find(">")], (path, body[:body.find(">")])
        assert rows[sent][0] == MARKS["name"]
        assert [rows[MARKS["uuid"]][column] for column in (3, 4, 9)] == [MARKS["args"], MARKS["kwargs"], MARKS["worker"]]
        workers = _Rows()
        workers.feed(pages["/workers"])
        assert MARKS["worker"] in [row[0] for row in workers.rows if row]

        # Another site's page reads nothing, and a name made to resolve here (DNS rebinding) is not served.
        page = READER.format(list=flower.url(DATATABLE_QUERY)).encode()
        reader = other_site.script("reader", [
            f"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {len(page)}\r\n\r\n".encode(), page])
        assert 'id="outcome">kept from this page<' in browser(reader, "--dump-dom")
        for host, status in [("rebound.attacker.example", 400), (f"rebound.attacker.example:{flower.port}", 400),
                             (f"localhost:{flower.port}", 200), (f"[::1]:{flower.port}", 200),
                             (f"{socket.gethostname()}:{flower.port}", 200)]:
            assert flower.status("/tasks", host=host) == status, host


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


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stopped_monitor_removes_its_event_queue(tmp_path, stop):
    var = tmp_path / "var"
    env = monitor_env(var)
    control = var / "broker" / "control"

    def event_queues():
        return sorted(p.name[:-len(".queue")] for p in control.glob("celeryev.*.queue"))

    with Worker(env, tmp_path / "worker.log", heartbeat=True):
        with Flower(env, tmp_path / "flower.log") as flower:
            deadline = time.monotonic() + 30
            while not event_queues():
                assert time.monotonic() < deadline, flower.log_text()
                time.sleep(0.1)
            [queue] = event_queues()
            flower.process.send_signal(stop)
            assert flower.process.wait(30) == 0, flower.log_text()
        # The worker's heartbeats, every two seconds, find no queue to write to.
        time.sleep(5)
        assert event_queues() == []
        assert queue not in json.dumps(json.loads((control / "celeryev.exchange").read_text()))
        assert [p.name for p in (var / "broker").glob(f"*.{queue}.msg")] == []


DECISIONS = r"""
import json, os
CASES = os.environ["CASES"]
from quop.monitor.command import Refused, flower_arguments
outcomes = []
for argv, environ in json.loads(CASES):
    try:
        outcomes.append(flower_arguments(argv, environ))
    except Refused as refusal:
        outcomes.append("refused: " + str(refusal))
report(outcomes)
"""

LOGIN_HINT = "set FLOWER_BASIC_AUTH=user:password"
COLUMNS = "--tasks_columns=name,uuid,state,args,kwargs,result,received,started,runtime,worker,exception"
STARTS = [
    # (argv, environment, what Flower gets or the start of the refusal)
    ([], {}, ["--address=127.0.0.1", "--port=5555", COLUMNS]),
    (["--port=6000", "--address=::1"], {}, ["--address=::1", "--port=6000", COLUMNS]),
    (["--address=localhost"], {}, ["--address=localhost", "--port=5555", COLUMNS]),
    (["--address=127.9.8.7", "--max-tasks=50"], {}, ["--address=127.9.8.7", "--port=5555", COLUMNS, "--max-tasks=50"]),
    ([], {"FLOWER_ADDRESS": "127.0.0.2", "FLOWER_PORT": "7000"}, ["--address=127.0.0.2", "--port=7000", COLUMNS]),
    # The command line wins over Flower's environment, as in Flower.
    (["--address=127.0.0.1"], {"FLOWER_ADDRESS": "0.0.0.0"}, ["--address=127.0.0.1", "--port=5555", COLUMNS]),
    (["--address=0.0.0.0", "--basic_auth=ann:pw1,bob:pw2"], {},
     ["--address=0.0.0.0", "--port=5555", COLUMNS, "--basic_auth=ann:pw1,bob:pw2"]),
    (["--address=0.0.0.0"], {"FLOWER_BASIC_AUTH": "ann:pw"}, ["--address=0.0.0.0", "--port=5555", COLUMNS]),
    (["--address=0.0.0.0", "--auth=.*@example\\.org"], {},
     ["--address=0.0.0.0", "--port=5555", COLUMNS, "--auth=.*@example\\.org"]),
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
    # Flower applies options after "--" and after other words: refused, not skipped.
    (["--address=10.9.9.9", "--auth=.*@example\\.com", "--", "--auth="], {},
     "refused: '--' is not one of Flower's options"),
    (["--address=127.0.0.1", "--", "--address=0.0.0.0"], {}, "refused: '--' is not one of Flower's options"),
    (["--address=0.0.0.0", "--basic-auth=ann:pw", "flower", "--basic-auth="], {},
     "refused: 'flower' is not one of Flower's options"),
    (["basic-auth=ann:pw", "--address=0.0.0.0"], {}, "refused: 'basic-auth=ann:pw' is not one of Flower's options"),
    # Failures show their exception unless the columns are chosen.
    (["--tasks-columns=name,state"], {}, ["--address=127.0.0.1", "--port=5555", "--tasks-columns=name,state"]),
    ([], {"FLOWER_TASKS_COLUMNS": "name,state"}, ["--address=127.0.0.1", "--port=5555"]),
    (["--port=notaport"], {}, "refused: --port must be a port number from 1 to 65535, got 'notaport'"),
    (["--port=65536"], {}, "refused: --port must be a port number from 1 to 65535, got '65536'"),
    ([], {"FLOWER_PORT": "0"}, "refused: FLOWER_PORT must be a port number from 1 to 65535, got '0'"),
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


ORIGINS = r"""
import json, os, types
from quop.monitor.origins import BadHostName, refusal, served_names
names = served_names("127.0.0.1", {"QUOP_MONITOR_HOSTS": " monitor.example.org,Flower.Internal. "})
outcomes = []
for method, host, headers in json.loads(os.environ["CASES"]):
    request = types.SimpleNamespace(method=method, host=host, headers=headers, protocol="http")
    outcomes.append((refusal(request, names) or [None])[0])
for entry in json.loads(os.environ["BAD"]):
    try:
        served_names("0.0.0.0", {"QUOP_MONITOR_HOSTS": entry})
        outcomes.append("served")
    except BadHostName as error:
        outcomes.append(str(error))
report(outcomes)
"""

REQUESTS = [
    # (method, Host, headers, the status it is refused with, or None to let Flower answer)
    ("GET", "127.0.0.1:5555", {}, None),
    ("GET", "[::1]:5555", {}, None),
    ("GET", "192.0.2.7", {}, None),
    ("GET", "LocalHost.:5555", {}, None),
    ("GET", "monitor.example.org", {}, None),
    ("GET", "flower.internal:8080", {}, None),
    ("GET", "rebound.attacker.example:5555", {}, 400),
    ("HEAD", "localhost.attacker.example", {}, 400),
    ("GET", "monitor.example.org.attacker.example", {}, 400),
    ("POST", "127.0.0.1:5555", {"Origin": "http://127.0.0.1:5555"}, None),
    ("POST", "[::1]:5555", {"Origin": "http://[::1]:5555"}, None),
    ("POST", "127.0.0.1:5555", {"Referer": "http://127.0.0.1:5555/tasks"}, None),
    # Behind a proxy that serves https: the default ports count as none.
    ("POST", "monitor.example.org", {"Origin": "https://monitor.example.org"}, None),
    ("POST", "monitor.example.org:443", {"Origin": "https://monitor.example.org:443"}, None),
    ("POST", "127.0.0.1:5555", {}, 403),
    ("POST", "127.0.0.1:5555", {"Origin": "null"}, 403),
    ("POST", "127.0.0.1:5555", {"Origin": "file://"}, 403),
    ("POST", "127.0.0.1:5555", {"Origin": "http://127.0.0.1:5556"}, 403),
    ("POST", "127.0.0.1:5555", {"Origin": "http://127.0.0.1:99999"}, 403),
    ("DELETE", "127.0.0.1:5555", {"Origin": "http://localhost:5555"}, 403),
    ("PUT", "127.0.0.1:5555", {"Origin": "http://127.0.0.1:5555@evil.example"}, 403),
    # The Origin a browser sends wins over a Referer another site chose.
    ("PATCH", "127.0.0.1:5555", {"Origin": "https://evil.example", "Referer": "http://127.0.0.1:5555/"}, 403),
]
BAD_HOSTS = ["*", "http://monitor.example.org", "monitor.example.org:5555", "two words", "-x.example"]


def test_the_monitor_serves_its_own_names_and_takes_changes_only_from_its_own_pages(tmp_path):
    outcomes = run_python(ORIGINS, fixture=None, env={
        "QUOP_VAR_DIR": str(tmp_path / "var"), "BAD": json.dumps(BAD_HOSTS),
        "CASES": json.dumps([case[:3] for case in REQUESTS])}).result
    for case, outcome in zip(REQUESTS, outcomes):
        assert outcome == case[3], case
    for entry, outcome in zip(BAD_HOSTS, outcomes[len(REQUESTS):]):
        assert outcome == ("QUOP_MONITOR_HOSTS must list host names separated by commas, such as "
                           f"monitor.example.org,flower.internal; {entry!r} is not one (no scheme, port or '*')")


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


@pytest.mark.parametrize("words", [["--", "--auth="], ["x", "--auth="]])
def test_an_open_address_with_a_login_undone_after_other_words_is_refused(tmp_path, words):
    port = free_port()
    env = monitor_env(tmp_path / "var")
    started = subprocess.run(
        [sys.executable, "-m", "quop.monitor", f"--port={port}", "--address=0.0.0.0", "--auth=.*@example\\.com",
         *words], cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=60)
    assert (started.returncode, started.stderr) == (
        2, f"quop.monitor: {words[0]!r} is not one of Flower's options: give only options, each as "
        "--name=value, with no '--' and no other words (Flower would apply options after them unchecked)\n")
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


def test_with_a_login_a_change_from_another_site_is_refused_and_one_from_the_monitor_taken(tmp_path):
    login = f"watcher:{secrets.token_urlsafe(16)}"
    env = monitor_env(tmp_path / "var", FLOWER_BASIC_AUTH=login)
    with Worker(env, tmp_path / "worker.log") as worker, Flower(env, tmp_path / "flower.log") as flower:
        deadline = time.monotonic() + 60
        while not (known := json.loads(flower.get("/api/workers", login)[1])):
            assert time.monotonic() < deadline, flower.log_text()
            time.sleep(0.5)
        [name] = known
        own = f"http://127.0.0.1:{flower.port}"

        def shut_down(**headers):
            # As a form on another site posts it, the browser adding the login it keeps for the monitor.
            return flower.status(f"/api/worker/shutdown/{name}", login, "POST", b"confirm=1",
                                 content_type="application/x-www-form-urlencoded", **headers)

        for headers in [{"origin": "https://evil.example"}, {"origin": "null"}, {},
                        {"referer": "https://evil.example/page"}, {"origin": f"http://127.0.0.1:{flower.port + 1}"},
                        {"origin": "https://evil.example", "referer": f"{own}/workers"}]:
            assert shut_down(**headers) == 403, headers
        assert worker.process.poll() is None

        # The monitor's own page sends its origin: taken.
        assert shut_down(origin=own, referer=f"{own}/worker/{name}") == 200
        assert worker.process.wait(30) == 0


HELD = r"""
import json, sys
from quop.celery import app
sends = json.loads(sys.argv[1])
print(json.dumps([app.send_task(name, args=args, countdown=countdown).id for name, args, countdown in sends]))
"""


def test_what_inspect_and_the_worker_page_show_of_held_tasks_carries_no_password(tmp_path):
    # The running download stays silent until the server stops.
    env = monitor_env(tmp_path / "var", QUOP_DOWNLOAD_TIMEOUT=600)
    secret = secrets.token_urlsafe(12)
    with Worker(env, tmp_path / "worker.log", pool="prefork") as worker, LocalHTTPServer() as http, \
            Flower(env, tmp_path / "flower.log") as flower:
        # One waiting for its time, one running (the server never answers):
        # in that order, since a worker busy with one task fetches no more.
        held = subprocess.run([sys.executable, "-c", HELD, json.dumps([
            ("download", [f"https://me:{secret}@example.org/x", "later.bin"], 300),
            ("download", [http.url(f"stall?next=https://me:{secret}@example.org/"), "running.bin"], None),
        ])], cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=120)
        assert held.returncode == 0, held.stderr
        later, running = json.loads(held.stdout)
        deadline = time.monotonic() + 60
        while "/stall" not in http.server.hits:
            assert time.monotonic() < deadline, worker.log_text()
            time.sleep(0.1)

        shown = {}
        for command in (["active"], ["scheduled"], ["reserved"], ["query_task", running, later]):
            said = celery(env, "inspect", *command, "--json", "--timeout", "3")
            assert said.returncode == 0, said.stderr
            shown[command[0]] = said.stdout
        [name] = json.loads(shown["active"])
        page = ""
        deadline = time.monotonic() + 60
        # The page's tables of active and of scheduled tasks come from the
        # same replies as inspect's: one of them is enough to show it.
        while running not in page and later not in page:
            assert time.monotonic() < deadline, page[page.find("Active tasks"):]
            try:
                page = flower.get(f"/worker/{name}")[1].decode()
            except urllib.error.HTTPError as error:
                # 404 until Flower's first replies from the worker are in.
                assert error.code == 404, error
            time.sleep(0.5)

    assert running in shown["active"] and later in shown["scheduled"], shown
    # Celery 5.5 (on 3.8) leaves a task waiting for its time out of query_task.
    assert running in shown["query_task"], shown
    for text in [*shown.values(), page]:
        assert secret not in text
    # The URL in the query hides the one around it too: more, never less.
    assert '"http://***@example.org/"' in shown["active"] and "https://***@example.org/x" in shown["scheduled"]


def test_inspect_conf_and_the_worker_page_show_the_settings_without_the_broker_password(tmp_path, redis_url):
    # A user of its own on the tests' server, so that the URLs carry a password.
    secret = secrets.token_urlsafe(12)
    redis.Redis.from_url(redis_url).execute_command(
        "ACL", "SETUSER", "conf-viewer", "on", f">{secret}", "~*", "&*", "+@all")
    url = redis_url.replace("redis://", f"redis://conf-viewer:{secret}@")
    env = monitor_env(tmp_path / "var", CELERY_BROKER_URL=f"{url}/6", CELERY_RESULT_BACKEND=f"{url}/7")
    with Worker(env, tmp_path / "worker.log"), Flower(env, tmp_path / "flower.log") as flower:
        said = celery(env, "inspect", "conf", "--json", "--timeout", "1")
        assert said.returncode == 0, said.stderr
        [(name, conf)] = json.loads(said.stdout).items()
        page = ""
        deadline = time.monotonic() + 60
        while "CELERY_BROKER_URL" not in page:
            assert time.monotonic() < deadline, flower.log_text()
            try:
                page = flower.get(f"/worker/{name}")[1].decode()
            except urllib.error.HTTPError as error:
                # 404 until Flower's first replies from the worker are in.
                assert error.code == 404, error
                time.sleep(0.5)

    assert conf["CELERY_BROKER_URL"] == redis_url.replace("redis://", "redis://***@") + "/6"
    # As a list, or as its first URL where Celery (5.5) hides it itself.
    assert conf["BROKER_URLS"] in ([conf["CELERY_BROKER_URL"]], conf["CELERY_BROKER_URL"])
    for text in (said.stdout, page):
        assert secret not in text


# Markup that, run, marks the page's body; no quotes, no slash, so that it
# can be a worker's node name and a task id as they are.
RUNS = "<img src=x onerror=document.body.dataset.ran=1>"

FORGED_TASK = r"""
import sys
from quop.celery import app
# A task-received event whose id is markup, as anyone who can write to the broker may send.
with app.events.default_dispatcher(hostname="forger@atk") as dispatcher:
    dispatcher.send("task-received", uuid=sys.argv[1], name="unzip", args="[]", kwargs="{}")
"""


def clicked_alert(chromium, flower, path, button):
    """The text of the alert that clicking `button` on the page at `path` shows.

    Asserts that the alert is text alone: no element was made from it, and a
    second later (the image's load has failed by then) nothing has run.
    """
    chromium.open(flower.url(path))
    chromium.wait_until(f"!!document.querySelector({json.dumps(button)})")
    # The page's own inspections (see wait_for_page) are over.
    time.sleep(2.5)
    chromium.click(button)
    said = chromium.wait_until("document.querySelector('#alert-container .alert')"
                               " && document.querySelector('#alert-container .alert').textContent.trim()")
    # The alert's text and its close button, nothing else.
    assert chromium.evaluate("[...document.querySelectorAll('#alert-container .alert *')].map(e => e.tagName)"
                             ".join()") == "DIV,BUTTON", chromium.evaluate(
        "document.getElementById('alert-container').innerHTML")
    assert chromium.evaluate("new Promise(done => setTimeout(() => done(document.body.dataset.ran), 1000))") is None
    return said


def wait_for_page(flower, path, login):
    """Until the page answers: 404 until Flower has heard of the worker or the task.

    Each load of a worker's page sets off eight inspections of it that
    Flower does not wait for; piled up, they leave a control request (Grow)
    waiting for good, so the page is asked again only once they are over.
    """
    deadline = time.monotonic() + 60
    while flower.status(path, login) != 200:
        assert time.monotonic() < deadline, flower.log_text()
        time.sleep(2.5)


@pytest.mark.parametrize("login", [True, False], ids=["basic-auth", "no-login"])
def test_an_alert_shows_the_name_or_id_it_repeats_as_text(chromium, tmp_path, login):
    # Without a login Flower's API answers only with FLOWER_UNAUTHENTICATED_API set.
    credentials = f"watcher:{secrets.token_urlsafe(12)}"
    env = monitor_env(tmp_path / "var", **({"FLOWER_BASIC_AUTH": credentials} if login
                                            else {"FLOWER_UNAUTHENTICATED_API": "true"}))
    with Flower(env, tmp_path / "flower.log") as flower, \
            Worker(env, tmp_path / "worker.log", name=RUNS, heartbeat=True) as worker:
        if login:
            chromium.log_in(credentials)
        worker_name = f"{RUNS}@{socket.gethostname()}"
        worker_page = "/worker/" + urllib.parse.quote(worker_name, safe="")
        wait_for_page(flower, worker_page, credentials)
        pinged = celery(env, "inspect", "ping", "-d", worker_name, "--timeout", "10")
        assert pinged.returncode == 0, pinged.stdout + pinged.stderr
        # The solo pool cannot grow: Flower's answer repeats the name in its refusal.
        said = clicked_alert(chromium, flower, worker_page, "#worker-pool-grow")
        assert said.startswith(f"Failed to grow '{worker_name}' worker's pool"), said

        forged = subprocess.run([sys.executable, "-c", FORGED_TASK, RUNS], cwd=str(ROOT), env=env,
                                capture_output=True, text=True, timeout=120)
        assert forged.returncode == 0, forged.stderr
        task_page = "/task/" + urllib.parse.quote(RUNS, safe="")
        wait_for_page(flower, task_page, credentials)
        assert clicked_alert(chromium, flower, task_page, "#task-revoke") == f"Revoked '{RUNS}'"
        assert worker.process.poll() is None


BURST = 48


def test_the_tasks_page_follows_a_burst_and_fits_a_laptop_screen(chromium, tmp_path):
    env = monitor_env(tmp_path / "var")
    with LocalHTTPServer() as http, Flower(env, tmp_path / "flower.log") as flower, \
            Worker(env, tmp_path / "worker.log", heartbeat=True):
        chromium.open(flower.url("/tasks"))
        chromium.wait_until("!!document.querySelector('#tasks-table_info')")
        # Gone if the page were loaded again.
        chromium.evaluate("window.openedOnce = true")
        # A burst with long texts in it: URLs, paths, and failures with their exceptions.
        url = http.serve("long-name-" * 6 + ".bin", b"x" * 1000)
        sent = client(env, [("download", [url, f"burst/{number}.bin"])
                            if number % 2 else ("unzip", [f"../../outside/{'deep/' * 8}{number}.zip"])
                            for number in range(BURST)], wait=60)
        assert sum("error" in outcome for outcome in sent) == BURST // 2, sent
        # The list's count and the states of its first page's rows change without a reload.
        chromium.wait_until(f"document.querySelector('#tasks-table_info').textContent.includes('of {BURST} tasks')")
        states = ("[...document.querySelectorAll('#tasks-table tbody tr td:nth-child(3)')]"
                  ".map(cell => cell.textContent)")
        chromium.wait_until(f"(states => states.length === 15 && states.every(state => state === 'SUCCESS'"
                            f" || state === 'FAILURE'))({states})")
        assert chromium.evaluate("window.openedOnce") is True

        for width in (1366, 1600):
            chromium.resize(width, 768)
            chromium.evaluate("$('#tasks-table').DataTable().columns.adjust()")
            time.sleep(0.5)
            fit = chromium.evaluate(
                "(() => { const scroller = document.querySelector('.dataTables_scrollBody');"
                " const last = [...document.querySelectorAll('#tasks-table thead th')].pop();"
                " return {width: innerWidth, table: scroller.scrollWidth, shown: scroller.clientWidth,"
                " exception: last ? last.getBoundingClientRect().right : null}; })()")
            assert fit["table"] <= fit["shown"] and fit["exception"] <= fit["width"], fit
        shot = os.environ.get("QUOP_MONITOR_SCREENSHOT") or str(tmp_path / "tasks.png")
        chromium.resize(1366, 768)
        chromium.screenshot(shot)


QUEUE_ROWS = ("[...document.querySelectorAll('#queue-table tbody tr')]"
              ".map(row => [...row.cells].map(cell => cell.textContent.trim()))")


@pytest.mark.parametrize("broker", ["embedded", "redis", "rabbitmq"])
def test_the_broker_tab_shows_how_many_tasks_wait_in_each_queue(chromium, tmp_path, request, broker):
    var = tmp_path / "var"
    if broker == "redis":
        redis_url = request.getfixturevalue("redis_url")
        env = monitor_env(var, CELERY_BROKER_URL=f"{redis_url}/10", CELERY_RESULT_BACKEND=f"{redis_url}/11")
    elif broker == "rabbitmq":
        env = monitor_env(var, CELERY_BROKER_URL=request.getfixturevalue("rabbitmq").add_vhost("broker-tab"))
    else:
        env = monitor_env(var)
    with Flower(env, tmp_path / "flower.log") as flower:
        # No worker: they wait. RabbitMQ counts the queue's consumers too; the others do not.
        client(env, [("delete_path", [f"waiting-{number}"]) for number in range(5)], wait=None)
        chromium.open(flower.url("/broker"))
        rows = chromium.evaluate(QUEUE_ROWS)
    consumers = "0" if broker == "rabbitmq" else "N/A"
    assert rows == [["quop", "N/A", "N/A", "5", consumers, "N/A"]], (rows, flower.log_text())


def test_the_broker_tab_says_in_one_line_when_the_broker_is_down(tmp_path):
    env = monitor_env(tmp_path / "var", CELERY_BROKER_URL=f"redis://127.0.0.1:{free_port()}/0")
    with Flower(env, tmp_path / "flower.log") as flower:
        started = time.monotonic()
        with pytest.raises(urllib.error.HTTPError) as answer:
            flower.get("/broker")
        took = time.monotonic() - started
    said = answer.value.read().decode()
    assert answer.value.code == 503 and said.startswith("the queues' lengths cannot be read: the broker did not "
                                                        "answer (OperationalError: "), said
    assert "\n" not in said.strip() and took < 10, (said, took)


def test_the_documented_curl_stops_the_worker(tmp_path):
    page = (ROOT / "docs" / "monitor.md").read_text()
    [block] = [block for block in page.split("```sh")[1:] if "/api/worker/shutdown/" in block]
    script = block.split("```")[0].replace(".venv-3.13/bin/", f"{os.path.dirname(sys.executable)}/")
    login = f"watcher:{secrets.token_urlsafe(12)}"
    env = monitor_env(tmp_path / "var", FLOWER_BASIC_AUTH=login)
    with Worker(env, tmp_path / "worker.log") as worker, Flower(env, tmp_path / "flower.log") as flower:
        # Flower knows the worker once it has answered Flower's first inspection.
        deadline = time.monotonic() + 60
        while not json.loads(flower.get("/api/workers", login)[1]):
            assert time.monotonic() < deadline, flower.log_text()
            time.sleep(0.5)
        shell = dict(env)
        if "LD_PRELOAD" in env:
            # Under make sanitize curl hangs with the sanitizer's runtime preloaded: it runs without.
            (tmp_path / "bin").mkdir()
            (tmp_path / "bin" / "curl").write_text(f'#!/bin/sh\nunset LD_PRELOAD\nexec {shutil.which("curl")} "$@"\n')
            (tmp_path / "bin" / "curl").chmod(0o755)
            shell["PATH"] = f"{tmp_path / 'bin'}:{env['PATH']}"
        ran = subprocess.run(["bash", "-c", script.replace("5555", str(flower.port))], cwd=str(ROOT), env=shell,
                             capture_output=True, text=True, timeout=120)
        assert ran.returncode == 0 and json.loads(ran.stdout) == {"message": "Shutting down!"}, (ran.stdout, ran.stderr)
        assert worker.process.wait(30) == 0
