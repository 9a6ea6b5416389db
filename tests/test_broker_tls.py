"""amqps://: each node's certificate checked against the host of its own URL, before the login is sent.

The nodes here are TLS servers on 127.0.0.1 that answer as a RabbitMQ node
does up to the login, and keep what they were sent: a client that accepts
the certificate sends its user name and password next. The certificates
(tests/fixtures/tls/broker-*) are signed by a CA made for the tests, whose
key was thrown away; each is named for what it names (broker-localhost for
localhost, broker-attacker for attacker.test, broker-other-ip for the
address 127.0.0.2...).
"""
import json
import secrets
import socket
import ssl
import struct
import subprocess
import sys
import threading

import pytest

from project_helpers import ROOT, free_port, project_env, stop, wait_for

TLS = ROOT / "tests" / "fixtures" / "tls"
CA = TLS / "broker-ca.crt"


def method_frame(class_id, method_id, arguments):
    payload = struct.pack(">HH", class_id, method_id) + arguments
    return struct.pack(">BHI", 1, 0, len(payload)) + payload + b"\xce"


def long_string(text):
    return struct.pack(">I", len(text)) + text


# connection.start: version 0-9, no server properties, the login methods, the locale.
START = method_frame(10, 10, b"\x00\x09" + struct.pack(">I", 0) + long_string(b"PLAIN AMQPLAIN")
                     + long_string(b"en_US"))


class Node:
    """A TLS server that says connection.start after the protocol header and keeps the client's answer."""

    def __init__(self, certificate):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(TLS / f"broker-{certificate}.crt", TLS / f"broker-{certificate}.key")
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.handshakes, self.received = [], b""
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(10)
        self.listener.close()

    def _serve(self):
        while not self.stop.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            connection.settimeout(10)
            try:
                with self.context.wrap_socket(connection, server_side=True) as tls:
                    self.handshakes.append("done")
                    self._talk(tls)
            except OSError as error:
                self.handshakes.append(f"failed: {error}")

    def _talk(self, tls):
        header = b""
        while len(header) < 8:
            header += tls.recv(8 - len(header)) or b"!" * 8
        tls.sendall(START)
        answer = b""
        while not answer.endswith(b"\xce"):
            data = tls.recv(4096)
            if not data:
                break
            answer += data
        self.received += answer


CONNECT = r"""
import json, sys
from quop.celery import app
with app.connection_for_write() as connection:
    try:
        # Each URL once.
        connection.ensure_connection(max_retries=int(sys.argv[1]), interval_start=0, interval_step=0, interval_max=0)
        said = "connected"
    except Exception as error:
        said = f"{type(error).__name__}: {error}"
print(json.dumps(said))
"""


def connect(tmp_path, urls, trust):
    """What a client of the project says when it connects to the broker `urls`, trusting the CA as `trust` says."""
    if trust == "QUOP_BROKER_CA_FILE":
        env = project_env(tmp_path / "var", QUOP_BROKER_CA_FILE=CA)
    else:
        # OpenSSL's default store, as the system's CAs are found.
        env = dict(project_env(tmp_path / "var"), SSL_CERT_FILE=str(CA), SSL_CERT_DIR=str(tmp_path))
    env["CELERY_BROKER_URL"] = ";".join(urls)
    completed = subprocess.run([sys.executable, "-c", CONNECT, str(len(urls) - 1)], cwd=str(ROOT), env=env,
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("first, trust", [
    (False, "QUOP_BROKER_CA_FILE"),
    (False, "the system's store"),
    (True, "QUOP_BROKER_CA_FILE"),
], ids=["one URL, QUOP_BROKER_CA_FILE", "one URL, the system's store", "failover list"])
def test_a_node_whose_certificate_names_another_host_is_refused_before_the_login(tmp_path, first, trust):
    password = secrets.token_urlsafe(12)
    with Node("attacker") as node:
        urls = [f"amqps://quop:{password}@127.0.0.1:{node.port}//"]
        if first:
            # A node that is down comes first: the next one is checked against its own host.
            urls.insert(0, f"amqps://quop:{password}@localhost:{free_port()}//")
        said = connect(tmp_path, urls, trust)

    assert "certificate is not valid for '127.0.0.1'" in said, said
    assert len(node.handshakes) == 1 and node.handshakes[0].startswith("failed"), node.handshakes
    assert node.received == b""


def test_each_node_of_a_failover_list_is_checked_against_its_own_name(tmp_path):
    # Kombu's own filling-in would check the second node against the first one's address.
    password = secrets.token_urlsafe(12)
    with Node("localhost") as node:
        said = connect(tmp_path, [f"amqps://quop:{password}@127.0.0.1:{free_port()}//",
                                  f"amqps://quop:{password}@localhost:{node.port}//"], "QUOP_BROKER_CA_FILE")

    assert node.handshakes[0] == "done", (node.handshakes, said)
    # This node is the one its URL names: it gets the login.
    assert password.encode() in node.received


# Every way the application connects: send_task (so .delay() and celery call)
# and control (celery inspect, the monitor's buttons) take their connections
# from Kombu's pool; connection_for_write is the application's own; the
# worker. Each path runs in a process of its own against a node of its own.
SENDER = r"""
import json, sys
from quop.celery import app
# Two tries with no pause, the last on the last node of a failover list.
retries = {"max_retries": max(1, app.conf.broker_url.count(";")), "interval_start": 0, "interval_step": 0,
           "interval_max": 0}
app.conf.broker_connection_max_retries = retries["max_retries"]


def connection_for_write():
    with app.connection_for_write() as connection:
        connection.ensure_connection(**retries)


call = {
    "send_task": lambda: app.send_task("unzip", ("in.zip", "out"), retry_policy=retries),
    "control": lambda: app.control.inspect(timeout=0.5).ping(),
    "connection_for_write": connection_for_write,
}[sys.argv[1]]
try:
    call()
    said = "done"
except Exception as error:
    said = f"{type(error).__name__}: {error}"
print(json.dumps(said))
"""
WORKER = [sys.executable, "-m", "celery", "-A", "quop", "worker", "-Q", "quop", "--pool=solo", "--without-mingle",
          "--without-gossip", "--without-heartbeat", "--loglevel=INFO"]

# Where the URL points and what the node there presents. Each certificate is
# signed by the CA the client trusts; none names the host as the URL writes it.
WRONG_NAMES = {
    "another host": ("127.0.0.1", "attacker"),
    "a wildcard below the host": ("localhost", "wildcard-localhost"),
    "a bare wildcard": ("localhost", "wildcard-bare"),
    "a wildcard in an address": ("127.0.0.1", "wildcard-in-address"),
    "another address": ("127.0.0.1", "other-ip"),
    "the address as a host name": ("127.0.0.1", "address-as-name"),
    "the address in the common name only": ("127.0.0.1", "common-name-only"),
    "the address of the named host": ("localhost", "loopback-ip"),
    # The first node, whose name the second one's certificate gives, is down.
    "a failover list whose second node presents the first's name": ("127.0.0.1", "localhost"),
}


def run_paths(tmp_path, host, certificate, failover=False):
    """What each path says, and what its node saw: {path: (said, node)}."""
    password = secrets.token_urlsafe(12)
    env = project_env(tmp_path / "var", QUOP_BROKER_CA_FILE=CA, CELERY_RESULT_BACKEND="cache+memory://")
    paths = ("send_task", "control", "connection_for_write", "worker")
    nodes = {path: Node(certificate) for path in paths}
    processes = {}
    try:
        for path, node in nodes.items():
            node.__enter__()
            urls = [f"amqps://quop:{password}@{host}:{node.port}//"]
            if failover:
                urls.insert(0, f"amqps://quop:{password}@localhost:{free_port()}//")
            command = WORKER if path == "worker" else [sys.executable, "-c", SENDER, path]
            processes[path] = subprocess.Popen(command, cwd=str(ROOT), env=dict(env, CELERY_BROKER_URL=";".join(urls)),
                                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for path, process in processes.items():
            if path != "worker":
                process.wait(120)
        # A worker tries for ever.
        wait_for(lambda: nodes["worker"].handshakes or nodes["worker"].received, 60,
                 lambda: "the worker never reached its node")
    finally:
        for process in processes.values():
            stop(process, grace=10)
        for node in nodes.values():
            node.__exit__()
    said = {}
    for path, process in processes.items():
        said[path] = process.stdout.read()
        process.stdout.close()
    return password, {path: (said[path], nodes[path]) for path in paths}


@pytest.mark.parametrize("shape", WRONG_NAMES)
def test_no_path_sends_the_login_to_a_node_whose_certificate_names_another_host(tmp_path, shape):
    host, certificate = WRONG_NAMES[shape]
    failover = "failover" in shape
    password, seen = run_paths(tmp_path, host, certificate, failover=failover)
    for path, (said, node) in seen.items():
        assert node.received == b"", (path, said)
        assert node.handshakes and all(h.startswith("failed") for h in node.handshakes), (path, node.handshakes)
        # The last error is shown, which may be the first node's on a failover list.
        assert f"certificate is not valid for '{host}'" in said or failover and "Connection refused" in said, \
            (path, said)
        assert password not in said, path


@pytest.mark.parametrize("host, certificate, failover", [
    ("localhost", "localhost", False),
    ("127.0.0.1", "loopback-ip", False),
    # After the switch from the first node, which is down, to the next.
    ("127.0.0.1", "loopback-ip", True),
])
def test_every_path_sends_the_login_to_the_node_its_url_names(tmp_path, host, certificate, failover):
    password, seen = run_paths(tmp_path, host, certificate, failover)
    for path, (said, node) in seen.items():
        assert node.handshakes[0] == "done", (path, node.handshakes, said)
        assert password.encode() in node.received, (path, said)
