"""RabbitMQ nodes on loopback for the tests, the benchmark and `make rabbitmq`.

Each node is Debian's rabbitmq-server with every folder and port of its own:
the AMQP port and the distribution port are free loopback ports, and its
database, logs, pid file, feature flags and plugins live in a fresh folder.
Run as root, the server script hands the node to the `rabbitmq` user in a
session of its own, so that folder is made that user's, and the node is
stopped through `rabbitmqctl stop` or, failing that, the pid in its pid file;
never by a process name, which would reach other people's nodes.

    python tests/rabbitmq_nodes.py

starts one node for a trial, prints its URL and stops it on Ctrl-C.
"""
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from project_helpers import free_port  # noqa: E402

SERVER = "/usr/sbin/rabbitmq-server"
# Debian's scripts refuse anyone but root and `rabbitmq`; the ones they
# call run as any user.
OWN_SCRIPTS = Path("/usr/lib/rabbitmq/bin")
START_SECONDS = 90


def missing():
    """Why no node can start here, or None."""
    if shutil.which("rabbitmq-server") is None and not Path(SERVER).exists():
        return "rabbitmq-server is not installed (apt-get install rabbitmq-server)"
    return None


def script(name):
    """The server script to run as the current user."""
    return f"/usr/sbin/{name}" if os.geteuid() == 0 else str(OWN_SCRIPTS / name)


def owner():
    """(uid, gid) the node runs as: `rabbitmq` under root, else the caller."""
    if os.geteuid() != 0:
        return os.getuid(), os.getgid()
    entry = pwd.getpwnam("rabbitmq")
    return entry.pw_uid, entry.pw_gid


class PortTaken(RuntimeError):
    """Another process bound a port between our choosing it and the node's listening."""


HANDED_OUT = set()


def two_ports():
    """Two free loopback ports, neither handed out before by this process."""
    ports = []
    while len(ports) < 2:
        port = free_port()
        if port not in HANDED_OUT:
            HANDED_OUT.add(port)
            ports.append(port)
    return ports


class Node:
    """One rabbitmq-server; `start()` returns at once, `wait_ready()` until it serves AMQP."""

    def __init__(self, folder, name="quop"):
        self.prefix = name
        self.folder = Path(folder)
        self.process = None
        self.log = None
        self.choose_ports()

    def choose_ports(self):
        self.port, self.dist_port = two_ports()
        # The port in the name keeps two test runs' nodes apart on one machine.
        self.name = f"{self.prefix}{self.port}@localhost"

    def url(self, vhost="/"):
        # The default virtual host is written "//", as Kombu's documentation has it.
        path = "/" if vhost == "/" else urllib.parse.quote(vhost, safe="")
        return f"amqp://guest:guest@127.0.0.1:{self.port}/{path}"

    @property
    def pid_file(self):
        return self.folder / "node.pid"

    def environment(self):
        folder = self.folder
        # The node is not under test: no sanitizer runtime preloaded into it.
        env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        env.update({
            "RABBITMQ_NODENAME": self.name,
            "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1",
            "RABBITMQ_NODE_PORT": str(self.port),
            "RABBITMQ_DIST_PORT": str(self.dist_port),
            "RABBITMQ_MNESIA_BASE": str(folder / "mnesia"),
            "RABBITMQ_LOG_BASE": str(folder / "log"),
            "RABBITMQ_PID_FILE": str(self.pid_file),
            "RABBITMQ_FEATURE_FLAGS_FILE": str(folder / "feature_flags"),
            "RABBITMQ_ENABLED_PLUGINS_FILE": str(folder / "enabled_plugins"),
            # Nothing of the machine's own node: no config, no env file.
            "RABBITMQ_CONFIG_FILE": str(folder / "rabbitmq"),
            "RABBITMQ_ADVANCED_CONFIG_FILE": str(folder / "advanced.config"),
            "RABBITMQ_CONF_ENV_FILE": str(folder / "rabbitmq-env.conf"),
            # The distribution port listens on loopback only.
            "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS": "-kernel inet_dist_use_interface {127,0,0,1}",
        })
        return env

    def start(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        (self.folder / "enabled_plugins").write_text("[].\n")
        (self.folder / "rabbitmq-env.conf").write_text("")
        for sub in ("mnesia", "log"):
            (self.folder / sub).mkdir(exist_ok=True)
        uid, gid = owner()
        for path in [self.folder, *self.folder.rglob("*")]:
            os.chown(path, uid, gid)
        self.log = open(self.folder / "server.out", "w")
        self.process = subprocess.Popen(
            [script("rabbitmq-server")], env=self.environment(), cwd=str(self.folder),
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)
        return self

    def serves(self):
        """True once the node answers an AMQP handshake."""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=2) as connection:
                connection.sendall(b"AMQP\x00\x00\x09\x01")
                # connection.start is method frame type 1 on channel 0.
                return connection.recv(1) == b"\x01"
        except OSError:
            return False

    def wait_ready(self, seconds=START_SECONDS):
        deadline = time.monotonic() + seconds
        while not self.serves():
            if self.process.poll() is not None and "eaddrinuse" in self.output():
                raise PortTaken(self.name)
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"rabbitmq node {self.name} did not start:\n{self.output()}")
            time.sleep(0.2)
        return self

    def start_again_elsewhere(self):
        """After PortTaken: a fresh folder and two other ports."""
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
        self.choose_ports()
        return self.start()

    def output(self):
        text = (self.folder / "server.out").read_text(errors="replace")[-4000:]
        logs = sorted((self.folder / "log").glob("*.log"))
        if logs:
            text += "\n" + logs[0].read_text(errors="replace")[-4000:]
        return text

    def ctl(self, *args, timeout=120, check=True):
        completed = subprocess.run(
            [script("rabbitmqctl"), "-n", self.name, *args], env=self.environment(),
            cwd=str(self.folder), capture_output=True, text=True, timeout=timeout,
            stdin=subprocess.DEVNULL)
        if check and completed.returncode != 0:
            raise RuntimeError(f"rabbitmqctl {' '.join(args)} on {self.name} failed:\n"
                               f"{completed.stdout}{completed.stderr}")
        return completed

    def pid(self):
        try:
            return int(self.pid_file.read_text().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def kill(self):
        """SIGKILL the node's own process, as a machine that loses power would."""
        pid = self.pid()
        if pid is not None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.process is not None:
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                pass

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            try:
                self.ctl("stop", timeout=60, check=False)
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()
        if self.process.poll() is None:
            self.kill()
        self.log.close()


class Cluster:
    """`size` nodes started in parallel in one scratch folder; the others joined to the first.

    A context manager: every node is stopped and the folder removed on exit.
    """

    def __init__(self, size=1, prefix="quop-rabbitmq-"):
        # Under root the node's user must reach its folder, which a pytest
        # temporary folder (mode 700 under /tmp/pytest-of-root) does not allow.
        self.scratch = Path(tempfile.mkdtemp(prefix=prefix))
        os.chmod(self.scratch, 0o755)
        self.nodes = [Node(self.scratch / f"node{n}") for n in range(size)]

    def __enter__(self):
        try:
            for node in self.nodes:
                node.start()
            for node in self.nodes:
                for attempt in range(3):
                    try:
                        node.wait_ready()
                        break
                    except PortTaken:
                        node.start_again_elsewhere()
                else:
                    node.wait_ready()
            self._join()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _join(self):
        # One at a time: of two nodes joining at once, one sometimes failed
        # to start its database again (mnesia_app) in start_app.
        first = self.nodes[0]
        for node in self.nodes[1:]:
            node.ctl("stop_app")
            node.ctl("join_cluster", first.name)
            node.ctl("start_app")
            node.wait_ready()

    def __exit__(self, *exc):
        threads = [threading.Thread(target=node.stop) for node in self.nodes]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def url(self, vhost="/"):
        """Every node's URL for `vhost`, the failover list Kombu takes."""
        return ";".join(node.url(vhost) for node in self.nodes)

    def add_vhost(self, vhost):
        """A fresh virtual host that guest may use: each test's queues apart from the others'."""
        first = self.nodes[0]
        first.ctl("add_vhost", vhost)
        first.ctl("set_permissions", "-p", vhost, "guest", ".*", ".*", ".*")
        return self.url(vhost)

    def queues(self, vhost="/", via=None):
        """{name: row} of `rabbitmqctl list_queues name type leader messages`."""
        via = via or self.nodes[0]
        listed = via.ctl("list_queues", "-p", vhost, "name", "type", "leader", "messages",
                         "--formatter", "json", "-q")
        return {row["name"]: row for row in json.loads(listed.stdout)}

    def leader(self, queue, vhost="/"):
        """The node that leads the quorum queue `queue`."""
        name = self.queues(vhost)[queue]["leader"]
        return next(node for node in self.nodes if node.name == name)


def main():
    reason = missing()
    if reason:
        raise SystemExit(f"error: {reason}")
    with Cluster(1) as cluster:
        print(f"RabbitMQ node {cluster.nodes[0].name} is ready; its folder is {cluster.scratch}")
        print(f"  CELERY_BROKER_URL='{cluster.url()}'")
        print("Ctrl-C stops it and removes its folder.", flush=True)
        signal.signal(signal.SIGTERM, signal.default_int_handler)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
