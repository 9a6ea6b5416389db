"""Helpers for the tests of the project around the module.

Storage snapshots and zip builders for the task tests, a local HTTP server
with misbehaving routes, and the worker and client processes that run the
project's real Celery application. The pytest process itself never imports
quop: every import of the module happens in a fresh interpreter.
"""
import contextlib
import hashlib
import http.server
import io
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import urllib.parse
import warnings
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The local servers the tests download from are on loopback.
LOOPBACK_NETWORKS = "127.0.0.0/8,::1/128"
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


# Storage

def snapshot(folder):
    """Every entry below `folder` as it is on disk, symbolic links not followed."""
    entries = {}
    folder = str(folder)
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            key = os.path.relpath(path, folder)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                entries[key] = ("link", os.readlink(path))
            elif stat.S_ISDIR(mode):
                entries[key] = ("folder",)
            elif not stat.S_ISREG(mode):
                entries[key] = ("special", stat.S_IFMT(mode))
            else:
                entries[key] = ("file", hashlib.sha256(Path(path).read_bytes()).hexdigest())
    return entries


def member(name, data=b"", mode=None, method=zipfile.ZIP_DEFLATED):
    """A zip member: `mode` is the Unix file type and permissions stored with it."""
    info = zipfile.ZipInfo(name)
    info.compress_type = method
    if mode is not None:
        info.create_system = 3
        info.external_attr = mode << 16
    return info, data


def write_zip(path, members):
    """Write `members` (ZipInfo, bytes) in order; duplicates are kept as given."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns about duplicate names
        with zipfile.ZipFile(path, "w") as zf:
            for info, data in members:
                zf.writestr(info, data)
    return path


def understate_sizes(path, factor):
    """Make every header of the archive at `path` declare 1/factor of the real size.

    The content is left alone: it inflates to more than the archive claims.
    """
    data = bytearray(Path(path).read_bytes())
    with zipfile.ZipFile(path) as zf:
        infos = zf.infolist()
        central = zf.start_dir
    for info in infos:
        smaller = max(1, info.file_size // factor).to_bytes(4, "little")
        # Local header: uncompressed size at offset 22.
        data[info.header_offset + 22:info.header_offset + 26] = smaller
        # Central directory entry: uncompressed size at offset 24; the entry
        # is 46 bytes plus its name, extra field and comment.
        assert data[central:central + 4] == b"PK\x01\x02"
        data[central + 24:central + 28] = smaller
        central += 46 + sum(int.from_bytes(data[central + at:central + at + 2], "little")
                            for at in (28, 30, 32))
    Path(path).write_bytes(bytes(data))


def patch_end_record(path, entries=None, offset=None):
    """Make the end of central directory record claim `entries` members or an `offset`."""
    data = bytearray(Path(path).read_bytes())
    end = data.rindex(b"PK\x05\x06")
    if entries is not None:
        data[end + 8:end + 12] = entries.to_bytes(2, "little") * 2
    if offset is not None:
        data[end + 16:end + 20] = offset.to_bytes(4, "little")
    Path(path).write_bytes(bytes(data))


def span_disks(path):
    """Put a ZIP64 locator before the end record that says the archive spans two disks."""
    data = Path(path).read_bytes()
    end = data.rindex(b"PK\x05\x06")
    locator = b"PK\x06\x07" + (0).to_bytes(4, "little") + end.to_bytes(8, "little") + (2).to_bytes(4, "little")
    Path(path).write_bytes(data[:end] + locator + data[end:])


def member_data_offset(path, name):
    """Where the member's compressed data starts in the archive at `path`."""
    data = Path(path).read_bytes()
    with zipfile.ZipFile(path) as zf:
        info = zf.getinfo(name)
    at = info.header_offset
    return at + 30 + int.from_bytes(data[at + 26:at + 28], "little") + int.from_bytes(data[at + 28:at + 30], "little")


def damage_member(path, name, at=40, count=8):
    """Overwrite `count` bytes of the member's compressed data, `at` bytes into it."""
    data = bytearray(Path(path).read_bytes())
    start = member_data_offset(path, name) + at
    data[start:start + count] = bytes(0x55 ^ b for b in data[start:start + count])
    Path(path).write_bytes(bytes(data))


def set_lzma_dictionary(path, name, size):
    """Make an LZMA member's properties ask for a dictionary of `size` bytes."""
    data = bytearray(Path(path).read_bytes())
    start = member_data_offset(path, name)
    # Version (2 bytes), properties size (2 bytes), then lc/lp/pb and the dictionary size.
    data[start + 5:start + 9] = size.to_bytes(4, "little")
    Path(path).write_bytes(bytes(data))


def set_method(path, name, method):
    """Make both headers of the member say it is compressed with `method`."""
    data = bytearray(Path(path).read_bytes())
    with zipfile.ZipFile(path) as zf:
        info = zf.getinfo(name)
        central = zf.start_dir
    data[info.header_offset + 8:info.header_offset + 10] = method.to_bytes(2, "little")
    assert data[central:central + 4] == b"PK\x01\x02"
    data[central + 10:central + 12] = method.to_bytes(2, "little")
    Path(path).write_bytes(bytes(data))


# Four-byte fields of a central directory entry, by their offset in it.
CENTRAL_FIELDS = {"compress_size": 20, "header_offset": 42}


def patch_central(path, name, **values):
    """Set fields of CENTRAL_FIELDS in the central directory entry of the member `name`."""
    data = bytearray(Path(path).read_bytes())
    with zipfile.ZipFile(path) as zf:
        central, count = zf.start_dir, len(zf.infolist())
    for _ in range(count):
        sizes = [int.from_bytes(data[central + at:central + at + 2], "little") for at in (28, 30, 32)]
        if data[central + 46:central + 46 + sizes[0]] == name.encode():
            for field, value in values.items():
                at = central + CENTRAL_FIELDS[field]
                data[at:at + 4] = value.to_bytes(4, "little")
            Path(path).write_bytes(bytes(data))
            return
        central += 46 + sum(sizes)
    raise KeyError(name)


def share_data(path, name, *others):
    """Point the central directory entries of `others` at the local record of `name`."""
    with zipfile.ZipFile(path) as zf:
        offset = zf.getinfo(name).header_offset
    for other in others:
        patch_central(path, other, header_offset=offset)


def stretch_data(path, name, extra):
    """Make the central directory say the member's data is `extra` bytes longer than it is."""
    with zipfile.ZipFile(path) as zf:
        size = zf.getinfo(name).compress_size
    patch_central(path, name, compress_size=size + extra)


def replace_name_bytes(path, old, new):
    """Replace the bytes `old` of a member's name by `new` (same length) in both of its headers."""
    data = Path(path).read_bytes()
    assert len(old) == len(new) and data.count(old) == 2
    Path(path).write_bytes(data.replace(old, new))


# A local HTTP server

class _Handler(http.server.BaseHTTPRequestHandler):
    """Routes:
    /file/NAME            the bytes registered under NAME, with their length
    /stream/N             N bytes with no length, ended by closing the connection
    /declared/N           announces N bytes, sends 10 and closes
    /trickle/N            N bytes with their length, in 10 pieces 0.4 s apart
    /stall                announces 100 bytes, sends 10, then sends nothing until the test ends
    /drip/N               N bytes with their length, 64 KiB every 50 ms
    /first-stalls/NAME    the first request waits until the test ends, later ones get /file/NAME
    /first-breaks/NAME    the first request gets half of /file/NAME, then nothing until the test
                          ends; later ones get all of it
    /redirect?to=URL      302 to URL
    /status/CODE          that status
    """

    def log_message(self, *args):
        pass

    def _head(self, code=200, length=None, extra=()):
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        route, _, rest = parts.path.lstrip("/").partition("/")
        first = parts.path not in self.server.hits
        self.server.hits.append(parts.path)
        if route == "first-stalls":
            if first:
                self.server.release.wait(60)
                return
            route = "file"
        if route == "first-breaks":
            body = self.server.files[rest]
            if first:
                self._head(length=len(body))
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                self.server.release.wait(60)
                return
            route = "file"
        if route == "file" and rest in self.server.files:
            body = self.server.files[rest]
            self._head(length=len(body))
            self.wfile.write(body)
        elif route == "stream":
            self._head()
            remaining = int(rest)
            while remaining > 0:
                chunk = min(remaining, 1 << 16)
                self.wfile.write(b"s" * chunk)
                remaining -= chunk
        elif route == "declared":
            self._head(length=int(rest))
            self.wfile.write(b"d" * 10)
        elif route == "trickle":
            count, pieces = int(rest), 10
            self._head(length=count)
            for piece in range(pieces):
                self.wfile.write(b"t" * (count // pieces + (count % pieces if piece == 0 else 0)))
                self.wfile.flush()
                time.sleep(0.4)
        elif route == "stall":
            self._head(length=100)
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            self.server.release.wait(60)
        elif route == "drip":
            remaining = int(rest)
            self._head(length=remaining)
            while remaining > 0:
                chunk = min(remaining, 1 << 16)
                self.wfile.write(b"d" * chunk)
                self.wfile.flush()
                remaining -= chunk
                time.sleep(0.05)
        elif route == "redirect":
            target = urllib.parse.parse_qs(parts.query)["to"][0]
            self._head(302, length=0, extra=[("Location", target)])
        elif route == "status":
            self._head(int(rest), length=0)
        else:
            self._head(404, length=0)


class LocalHTTPServer:
    """A threaded HTTP server on 127.0.0.1, on a free port, for one test module."""

    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.files = {}
        self.server.hits = []
        self.server.release = threading.Event()
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.release.set()
        self.server.shutdown()
        self.server.server_close()

    def url(self, path):
        host, port = self.server.server_address
        return f"http://{host}:{port}/{path.lstrip('/')}"

    def serve(self, name, body):
        self.server.files[name] = body
        return self.url(f"file/{name}")


class ScriptedHTTPServer:
    """A raw TCP server on loopback that answers each request as a test scripts it.

    A script is a list of pieces: bytes are sent as they are, a number is a
    pause of that many seconds. A piece may also be a function returning such
    a list, called when the connection gets there, for replies too long to
    build beforehand. Sending stops when the client closes the connection or
    the server is closed. `requests` keeps every request head received, and
    `sent` counts the bytes sent. With `tls`, a server-side SSLContext, it
    speaks https.
    """

    def __init__(self, host="127.0.0.1", port=0, tls=None):
        self.tls = tls
        self.listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        try:
            self.listener.bind((host, port))
        except OSError:
            self.listener.close()
            raise
        self.listener.listen(16)
        # Closing a socket does not wake a thread in accept(): look up now and then.
        self.listener.settimeout(0.1)
        self.scripts = {}
        self.requests = []
        self.sent = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.listener.close()
        self.thread.join(10)

    def url(self, path):
        host, port = self.listener.getsockname()[:2]
        host = f"[{host}]" if ":" in host else host
        scheme = "https" if self.tls is not None else "http"
        return f"{scheme}://{host}:{port}/{path.lstrip('/')}"

    def script(self, path, pieces):
        self.scripts["/" + path.lstrip("/")] = pieces
        return self.url(path)

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(None)
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        if self.tls is not None:
            try:
                conn = self.tls.wrap_socket(conn, server_side=True)
            except OSError:
                conn.close()
                return  # the client refused the certificate
        with conn:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                data = conn.recv(4096)
                if not data:
                    return
                head += data
            self.requests.append(head.decode("latin-1"))
            path = head.split(b" ", 2)[1].decode("latin-1")
            try:
                self._send(conn, self.scripts.get(path, [b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"]))
            except OSError:
                pass  # the client hung up: that is how most scripts end

    def _send(self, conn, pieces):
        for piece in pieces:
            if self.stop.is_set():
                return
            if callable(piece):
                self._send(conn, piece())
            elif isinstance(piece, (int, float)):
                self.stop.wait(piece)
            else:
                conn.sendall(piece)
                self.sent += len(piece)


def repeated(piece, total):
    """Pieces that send `piece` over and over, about `total` bytes in all, generated lazily."""
    def pieces():
        block = piece * max(1, (1 << 16) // len(piece))
        for _ in range(max(1, total // len(block))):
            yield block
    return pieces


# Builds

# What a build reads; everything else (venvs, build/, var/) stays behind.
BUILD_SOURCES = ("setup.py", "pyproject.toml", "quop", "runtime")


def copy_of_the_sources(folder):
    """The sources a build reads, copied to `folder`/source, which is returned.

    A build there shares no staging folder (build/, quop.egg-info) with any
    other run, another version's test in the same tree included.
    """
    source = Path(folder) / "source"
    source.mkdir(parents=True)
    for name in BUILD_SOURCES:
        if (ROOT / name).is_dir():
            shutil.copytree(ROOT / name, source / name,
                            ignore=shutil.ignore_patterns("*.so", "__pycache__", "*.egg-info"))
        else:
            shutil.copy2(ROOT / name, source / name)
    return source


def build_wheel(folder):
    """Build the wheel from a copy of the sources in `folder`; the wheel's path."""
    folder = Path(folder)
    source = copy_of_the_sources(folder)
    out = folder / "wheel"
    built = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", str(source), "--no-deps", "--no-build-isolation",
         "--no-index", "--quiet", "--wheel-dir", str(out)],
        cwd=str(source), capture_output=True, text=True, timeout=600,
    )
    assert built.returncode == 0, built.stderr
    [path] = out.glob("quop-*.whl")
    return path


def runtime_venv(folder, *requirements):
    """A new virtual environment in `folder` holding `requirements` (pip's arguments) and what they
    need, and nothing else: no pip, setuptools or test tools, whose packages (`packaging`, say) a
    user's worker may lack. Its interpreter's path.

    The pip of the running environment installs it, from the index as a user's pip would.
    """
    venv = Path(folder)
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    python = venv / "bin" / "python"
    # What a sanitized run preloads is for the project's processes, not pip's.
    env = {name: value for name, value in os.environ.items()
           if name not in ("PYTHONPATH", "LD_PRELOAD", "PYTHONMALLOC")}
    installed = subprocess.run(
        [sys.executable, "-m", "pip", "--python", str(python), "install", "--quiet", *requirements],
        env=env, capture_output=True, text=True, timeout=600)
    assert installed.returncode == 0, installed.stderr
    return python


# Another Django project, as a user of the package has one

OWN_SETTINGS = """\
from quop.defaults import *

SECRET_KEY = "only-for-tests"
INSTALLED_APPS = ["django.contrib.contenttypes", "quop.files"]
DATABASES = {}
TIME_ZONE = "Europe/Paris"
USE_TZ = True
"""


def own_project(folder, settings=OWN_SETTINGS):
    """The Django project `mysite` in `folder`, with `settings` as mysite/settings.py; the
    environment changes that choose it (put `folder` first on PYTHONPATH too)."""
    package = Path(folder) / "mysite"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "settings.py").write_text(settings)
    return {"DJANGO_SETTINGS_MODULE": "mysite.settings"}


# Processes running the project

def wait_for(condition, seconds, why):
    """Waits until `condition()` holds; past `seconds`, fails with what `why()` says."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, why()
        time.sleep(0.05)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def output_until(command, wanted, timeout, **options):
    """Run `command` until a line of its output holds `wanted`, then kill it; its output so far.

    Killed after `timeout` seconds too, the output then ending without that line.
    """
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **options)
    said = []
    stop = threading.Timer(timeout, process.kill)
    stop.start()
    try:
        for line in process.stdout:
            said.append(line)
            if wanted in line:
                break
    finally:
        stop.cancel()
        process.kill()
        process.wait()
        process.stdout.close()
    return "".join(said)


def project_env(var_dir, **overrides):
    """The environment of a project process: only the given configuration, no proxies.

    Downloads from loopback are allowed, for the tests' local servers.
    """
    env = {
        name: value for name, value in os.environ.items()
        if not name.startswith(("QUOP_", "CELERY_", "DJANGO_"))
        and name.lower() not in PROXY_VARIABLES
        and name != "PYTHONPATH"
    }
    env["PYTHONPATH"] = str(ROOT)
    env["QUOP_VAR_DIR"] = str(var_dir)
    env["QUOP_DOWNLOAD_ALLOWED_NETWORKS"] = LOOPBACK_NETWORKS
    env.update({name: str(value) for name, value in overrides.items()})
    return env


# Tasks of the tests' own for a real worker: Worker(..., include=TEST_TASKS).
TEST_TASKS = ("quop_test_tasks",)


def env_with_test_tasks(var_dir, **overrides):
    """project_env for a worker that runs TEST_TASKS too (and sends no task events)."""
    folder = ROOT / "tests" / "fixtures" / "worker_tasks"
    return project_env(var_dir, PYTHONPATH=f"{ROOT}{os.pathsep}{folder}", QUOP_TASK_EVENTS="false", **overrides)


@contextlib.contextmanager
def worker_with_test_tasks(var_dir, **overrides):
    """A solo worker on var_dir that runs TEST_TASKS too; (its environment, the Worker)."""
    env = env_with_test_tasks(var_dir, **overrides)
    with Worker(env, Path(var_dir).parent / f"{Path(var_dir).name}-worker.log", include=TEST_TASKS) as worker:
        yield env, worker


def celery(env, *args, timeout=120, python=sys.executable, cwd=ROOT):
    """Run the celery command on the project's application."""
    return subprocess.run(
        [str(python), "-m", "celery", "-A", "quop", *args],
        cwd=str(cwd), env=env, capture_output=True, text=True, timeout=timeout,
    )


_CLIENT = r"""
import json, sys, time
from quop.celery import app
from celery.result import AsyncResult

request = json.loads(sys.argv[1])
outcomes = []
for call in request["send"]:
    options = call[3] if len(call) > 3 else {}
    outcomes.append({"id": app.send_task(call[0], args=call[1], kwargs=call[2] if len(call) > 2 else {},
                                         **options).id})
# Scripts built on this one may send no deadline.
deadline = request.get("deadline")
if request["wait"] or deadline:
    ids = [o["id"] for o in outcomes] + request.get("ids", [])
    outcomes = []
    # With a deadline, every wait ends by it: a task still without a result
    # then costs one look, not a wait of its own.
    end = time.monotonic() + deadline if deadline else None
    for task_id in ids:
        result = AsyncResult(task_id, app=app)
        timeout = request["wait"]
        try:
            if end is not None:
                timeout = end - time.monotonic()
                if timeout <= 0 and not result.ready():
                    raise TimeoutError(f"no result within the {deadline} s given to all the tasks")
                timeout = max(timeout, 1)
            outcomes.append({"id": task_id, "result": result.get(timeout=timeout)})
        except Exception as error:
            outcomes.append({"id": task_id, "error": type(error).__name__, "message": str(error)})
print(json.dumps(outcomes))
"""


_WATCH = r"""
import json, sys, time
from quop.celery import app

name, args = json.loads(sys.argv[1])
start = time.monotonic()
result = app.send_task(name, args=args)
reports = []
deadline = time.monotonic() + 120
while True:
    # State and meta from one read of the result store.
    meta = result.backend.get_task_meta(result.id)
    if meta["status"] == "PROGRESS" and (not reports or reports[-1] != meta["result"]):
        reports.append(meta["result"])
    if meta["status"] in ("SUCCESS", "FAILURE") or time.monotonic() > deadline:
        break
    time.sleep(0.02)
print(json.dumps({"reports": reports, "seconds": time.monotonic() - start,
                  "state": result.state, "result": result.get(timeout=10)}))
"""


def watch_progress(env, name, args):
    """Send the task `name` and poll its state until it ends.

    Returns every PROGRESS report seen, the seconds from sending to the end,
    the last state and the result.
    """
    completed = subprocess.run(
        [sys.executable, "-c", _WATCH, json.dumps([name, list(args)])],
        cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=300,
    )
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.strip().splitlines()[-1])


def assert_progress_of_a_slow_download(env, http, storage_root):
    """A download that drips for about two seconds reports its bytes as it goes, then succeeds."""
    size = 40 << 16
    watched = watch_progress(env, "download", [http.url(f"drip/{size}"), "slow/drip.bin"])

    assert watched["state"] == "SUCCESS" and watched["result"]["bytes"] == size, watched
    reports = watched["reports"]
    # One report each half second after the first half second at most, not one per chunk.
    assert 2 <= len(reports) <= watched["seconds"] / 0.5, watched
    assert all(report["total"] == size for report in reports), reports
    done = [report["done"] for report in reports]
    assert done == sorted(set(done)) and 0 < done[0] and done[-1] <= size, reports
    assert (storage_root / "slow" / "drip.bin").stat().st_size == size


def client(env, send=(), wait=90, ids=(), python=sys.executable, cwd=ROOT, deadline=None):
    """From another process, send each (name, args[, kwargs[, options]]) and, with `wait`, collect
    the outcomes; the options go to send_task (soft_time_limit=...).

    Each outcome is {"id", "result"} or {"id", "error", "message"} as the
    client saw them after the JSON result backend; `ids` are earlier tasks to
    collect as well. `wait` is the seconds for each task's result; `deadline`,
    given instead, the seconds for all of them together (a task without a
    result by then has error TimeoutError). `python` and `cwd`: the
    interpreter, and the folder it runs in.
    """
    request = {"send": [list(call) for call in send], "wait": None if deadline else wait, "ids": list(ids),
               "deadline": deadline}
    seconds = deadline + 60 if deadline else (wait or 30) * 2 + 60
    completed = subprocess.run(
        [str(python), "-c", _CLIENT, json.dumps(request)],
        cwd=str(cwd), env=env, capture_output=True, text=True, timeout=seconds,
    )
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.strip().splitlines()[-1])


def stop(process, grace=60):
    """SIGTERM, then SIGKILL if the process is still there after `grace` seconds."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Worker:
    """`celery -A quop worker -Q quop --pool=solo`, logging to a file, stopped with SIGTERM.

    `queues=()` leaves -Q out, as the plain `celery -A quop worker` does;
    `heartbeat=True` lets it send its heartbeat events every two seconds;
    `session=True` starts it in a process group of its own, for kill_group();
    `prefix` runs it under a command that forks it and waits, such as
    `unshare --pid --fork --mount-proc` (which ignores SIGTERM itself);
    `include` names more task modules for it to import (-I);
    `python` and `cwd` are the interpreter and the folder it runs in.
    """

    def __init__(self, env, log_path, name="quop-test", pool="solo", queues=("quop",), heartbeat=False,
                 concurrency=1, session=False, prefix=(), include=(), python=sys.executable, cwd=ROOT):
        self.env = env
        self.include = ["-I", ",".join(include)] if include else []
        self.python = str(python)
        self.cwd = str(cwd)
        self.prefix = list(prefix)
        self.concurrency = concurrency
        self.session = session
        self.log_path = Path(log_path)
        self.name = name
        self.pool = pool
        self.queues = ["-Q", ",".join(queues)] if queues else []
        self.heartbeat = [] if heartbeat else ["--without-heartbeat"]
        self.process = None

    def __enter__(self):
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [*self.prefix, self.python, "-m", "celery", "-A", "quop", "worker", *self.queues, f"--pool={self.pool}",
             f"--concurrency={self.concurrency}", "--loglevel=INFO", "-n", f"{self.name}@%h",
             "--without-mingle", "--without-gossip", *self.heartbeat, *self.include],
            cwd=self.cwd, env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=self.session,
        )
        deadline = time.monotonic() + 120
        while " ready." not in self.log_text():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise AssertionError(f"the worker did not start:\n{self.log_text()}")
            time.sleep(0.2)
        return self

    def __exit__(self, *exc):
        if self.prefix and self.process.poll() is None:
            os.kill(self.main_pid(), signal.SIGTERM)
        stop(self.process)
        self.log.close()

    def main_pid(self):
        """The worker's own process id, as this process sees it."""
        if not self.prefix:
            return self.process.pid
        pid = self.process.pid
        return int(Path(f"/proc/{pid}/task/{pid}/children").read_text().split()[0])

    def kill_group(self):
        """SIGKILL the worker and its pool at once, as a power cut or the OOM killer would."""
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()

    def signal_group(self, signum):
        """Send `signum` to the worker and its pool at once (SIGSTOP, SIGCONT)."""
        os.killpg(self.process.pid, signum)

    def pool_processes(self):
        """The pids of the prefork pool's children."""
        pid = self.main_pid()
        return [int(child) for child in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]

    def log_text(self):
        return self.log_path.read_text(errors="replace")


def zip_bytes(files):
    """An archive in memory holding `files` {name: bytes}."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in files.items():
            zf.writestr(name, data)
    return buffer.getvalue()


def run_the_three_tasks(env, http, storage_root):
    """Send download, unzip and delete_path by name from other processes, one after another.

    Each result comes back through the result backend and each effect is on disk.
    Returns (task name, task id) of each task sent, in order.
    """
    archive = zip_bytes({"a.txt": b"alpha", "b/c.txt": b"gamma"})
    url = http.serve("pack.zip", archive)

    [fetched] = client(env, [("download", [url, "in/pack.zip"])])
    assert fetched.get("result") == {
        "path": "in/pack.zip", "bytes": len(archive), "sha256": hashlib.sha256(archive).hexdigest(),
    }, fetched
    assert (storage_root / "in" / "pack.zip").read_bytes() == archive

    [unpacked] = client(env, [("unzip", [], {"archive": "in/pack.zip"})])
    assert unpacked.get("result") == ["in/pack/a.txt", "in/pack/b/c.txt"], unpacked
    assert (storage_root / "in" / "pack" / "b" / "c.txt").read_bytes() == b"gamma"

    [deleted] = client(env, [("delete_path", ["in"])])
    assert deleted.get("result") is True, deleted
    assert not (storage_root / "in").exists()
    [again] = client(env, [("delete_path", ["in"])])
    assert again.get("result") is False, again
    return [("download", fetched["id"]), ("unzip", unpacked["id"]),
            ("delete_path", deleted["id"]), ("delete_path", again["id"])]
