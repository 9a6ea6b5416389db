"""What the runners of the peers' own suites share (tools/celery_suite, tests/peers).

sdist: a package's sdist, fetched by pip from the package index once and
unpacked in a cache folder; start_redis: a Redis server of the run's own on
a free loopback port; stop: its end.
"""
import socket
import subprocess
import sys
import tarfile
import time
from pathlib import Path


def sdist(package, pin, cache, needed):
    """The unpacked sdist of `package`==`pin` in `cache`, fetched unless `needed` (a relative path) is there."""
    unpacked = cache / f"{package}-{pin}"
    if (unpacked / needed).exists():
        return unpacked
    cache.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, "-m", "pip", "download", "--quiet", "--no-binary", ":all:", "--no-deps",
                    f"{package}=={pin}", "-d", str(cache)], check=True)
    with tarfile.open(cache / f"{package}-{pin}.tar.gz") as archive:
        members = [m for m in archive.getmembers() if m.isfile() and ".." not in Path(m.name).parts
                   and not Path(m.name).is_absolute()]
        archive.extractall(cache, members=members, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
    return unpacked


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_redis(folder):
    """A redis-server on 127.0.0.1 keeping nothing on disk, once it answers: (process, port)."""
    port = free_port()
    server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                               "--appendonly", "no", "--dir", str(folder)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return server, port
        except OSError:
            if server.poll() is not None or time.monotonic() > deadline:
                stop(server)
                raise SystemExit("redis-server did not start (apt-get install redis-server)")
            time.sleep(0.1)


def stop(server):
    if server.poll() is None:
        server.terminate()
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
