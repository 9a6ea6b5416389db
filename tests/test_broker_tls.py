"""amqps://: each node's certificate checked against the host of its own URL, before the login is sent.

The nodes here are TLS servers on 127.0.0.1 that answer as a RabbitMQ node
does up to the login, and keep what they were sent: a client that accepts
the certificate sends its user name and password next. The certificates
(tests/fixtures/tls/broker-*) are signed by a CA made for the tests, whose
key was thrown away: one for attacker.test only, one for localhost.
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

from project_helpers import ROOT, free_port, project_env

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
