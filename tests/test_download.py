"""The download task against hostile URLs, servers and addresses, in this process.

A scripted raw-socket server sends exactly the bytes each case needs, well
formed or not, with pauses; a stand-in resolver plays DNS. Every refusal is
a documented error whose message names the input, shows no credentials, and
leaves the storage root and the folder beside it as they were.
"""
import hashlib
import ipaddress
import socket
import ssl
import tempfile
from pathlib import Path

import pytest
from django.conf import settings

if not settings.configured:
    settings.configure(INSTALLED_APPS=[], OWNERS_FOLDER=tempfile.mkdtemp(prefix="quop-owners-"))

from django.test import override_settings  # noqa: E402

from quop.files import download as download_module  # noqa: E402
from quop.files.download import MAX_HEAD_BYTES  # noqa: E402
from quop.files.errors import DownloadFailed, DownloadRefused  # noqa: E402
from quop.files.tasks import download  # noqa: E402
from project_helpers import LOOPBACK_NETWORKS, ScriptedHTTPServer, repeated, snapshot  # noqa: E402

# Every socket and response is closed on every path: one left to the
# garbage collector shows up here as an error.
pytestmark = [pytest.mark.filterwarnings("error::ResourceWarning"),
              pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")]
LOOPBACK = tuple(ipaddress.ip_network(n) for n in LOOPBACK_NETWORKS.split(","))
MAX_BYTES = 1 << 20
# What a hostile server sends at the most before it stalls: far past every
# cap, so a client that does not stop it reads all of it.
FLOOD = 32 << 20
HELLO = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"


def head(*lines, status="200 OK"):
    return (f"HTTP/1.1 {status}\r\n" + "".join(f"{line}\r\n" for line in lines) + "\r\n").encode("latin-1")


@pytest.fixture
def server():
    with ScriptedHTTPServer() as server:
        yield server


@pytest.fixture
def root(tmp_path):
    root = tmp_path / "storage"
    root.mkdir()
    (tmp_path / "outside").mkdir()
    (root / "keep.txt").write_text("keep")
    with override_settings(
        QUOP_STORAGE_ROOT=str(root),
        QUOP_DOWNLOAD_MAX_BYTES=MAX_BYTES,
        QUOP_DOWNLOAD_TIMEOUT=1.5,
        QUOP_DOWNLOAD_DEADLINE=20,
        QUOP_DOWNLOAD_ALLOWED_NETWORKS=LOOPBACK,
    ):
        yield root


def refused(root, error, call):
    """The message of `error` raised by call(), checking that nothing on disk changed."""
    before = snapshot(root.parent)
    with pytest.raises(error) as raised:
        call()
    assert snapshot(root.parent) == before
    message = str(raised.value)
    assert "secret" not in message
    # Nor the worker's own folders.
    assert str(root) not in message
    return message


# (id, the reply to GET /x, settings, error, words of the message)
HOSTILE_SERVERS = [
    # heads
    ("continue-flood", [repeated(b"HTTP/1.1 100 Continue\r\n\r\n", FLOOD), 30], {},
     DownloadFailed, f"sends a response head (status line, headers and interim responses) of more than {MAX_HEAD_BYTES} bytes"),
    ("header-bytes", [b"HTTP/1.1 200 OK\r\n", *[f"X-{i}: {'h' * 60000}\r\n".encode() for i in range(90)],
                      b"Content-Length: 5\r\n\r\nhello"], {},
     DownloadFailed, "of more than 262144 bytes"),
    ("header-count", [b"HTTP/1.1 200 OK\r\n", b"X: y\r\n" * 101, b"\r\nhello"], {},
     DownloadFailed, "not valid HTTP ('got more than 100 headers')"),
    ("status-line-too-long", [b"HTTP/1.1 200 " + b"x" * 70000 + b"\r\n\r\n"], {},
     DownloadFailed, "not valid HTTP"),
    ("not-http", [b"SSH-2.0-OpenSSH_9.6\r\n"], {}, DownloadFailed, "not valid HTTP"),
    # chunked framing
    ("trailer-flood", [head("Transfer-Encoding: chunked"), b"5\r\nhello\r\n0\r\n",
                       repeated(b"X-Trailer: y\r\n", FLOOD), 30], {},
     DownloadFailed, "more chunk framing and trailers than content"),
    ("chunk-extension-flood", [head("Transfer-Encoding: chunked"),
                               repeated(b"1;" + b"e" * 60000 + b"\r\nx\r\n", FLOOD), b"0\r\n\r\n"], {},
     DownloadFailed, "more chunk framing and trailers than content"),
    # Versions of http.client read a negative size differently; all are stopped.
    ("negative-chunk-size", [head("Transfer-Encoding: chunked"), b"-1\r\n", repeated(b"z", FLOOD)], {},
     DownloadFailed, ("more chunk framing and trailers than content", "not valid HTTP")),
    ("chunked-cut-short", [head("Transfer-Encoding: chunked"), b"a\r\nhello"], {},
     DownloadFailed, "broke off"),
    # lengths: the one http.client parsed, and lengths it could not
    ("length-plus", [head("Content-Length: +1000"), b"d" * 10], {},
     DownloadFailed, "after 10 of the 1000 bytes it announced"),
    ("length-space", [head("Content-Length: 1000 "), b"d" * 10], {},
     DownloadFailed, "after 10 of the 1000 bytes it announced"),
    ("length-underscore", [head("Content-Length: 1_000"), b"d" * 10], {},
     DownloadFailed, "after 10 of the 1000 bytes it announced"),
    ("length-superscript", [head("Content-Length: ²"), b"d" * 10], {},
     DownloadFailed, "announces the length '²', which is not a number of bytes"),
    ("length-negative", [head("Content-Length: -5"), b"d" * 10], {},
     DownloadFailed, "announces the length '-5'"),
    ("lengths-conflicting", [head("Content-Length: 5", "Content-Length: 10"), b"d" * 10], {},
     DownloadFailed, "announces two lengths"),
    # time
    ("dribbled-body", [head("Content-Length: 40"), *[b"d", 0.25] * 40], {"QUOP_DOWNLOAD_DEADLINE": 1},
     DownloadFailed, "took longer than QUOP_DOWNLOAD_DEADLINE=1 seconds"),
    ("dribbled-head", [piece for byte in HELLO for piece in (bytes([byte]), 0.25)], {"QUOP_DOWNLOAD_DEADLINE": 1},
     DownloadFailed, "took longer than QUOP_DOWNLOAD_DEADLINE=1 seconds"),
    ("silent", [head("Content-Length: 40"), b"d", 30], {}, DownloadFailed, "no data from"),
    ("silent-past-the-deadline", [head("Content-Length: 40"), b"d", 30], {"QUOP_DOWNLOAD_DEADLINE": 1},
     DownloadFailed, "took longer than QUOP_DOWNLOAD_DEADLINE=1 seconds"),
    # answers
    ("status-500", [head("Content-Length: 0", status="500 Internal Server Error")], {},
     DownloadFailed, "answered 500 Internal Server Error"),
    ("redirect-without-location", [head("Content-Length: 0", status="302 Found")], {},
     DownloadFailed, "answered 302 Found"),
    ("redirect-loop", [head("Location: /x", "Content-Length: 0", status="302 Found")], {},
     DownloadFailed, "redirects more than 10 times"),
    ("redirect-to-file", [head("Location: file:///etc/passwd", status="302 Found")], {},
     DownloadRefused, "'file:///etc/passwd' (redirected from http://127.0.0.1:"),
    ("redirect-with-credentials", [head("Location: http://user:secret@127.0.0.1/y", status="302 Found")], {},
     DownloadRefused, "'http://***@127.0.0.1/y' (redirected from"),
    ("redirect-to-bad-url", [head("Location: http://[::1/y", status="301 Moved Permanently")], {},
     DownloadRefused, "'http://[::1/y' (redirected from"),
    ("redirect-private", [head("Location: http://10.1.2.3/y", status="307 Temporary Redirect")], {},
     DownloadRefused, "leads to 10.1.2.3 (private), not a public address"),
]


@pytest.mark.parametrize(
    "reply, overrides, error, words",
    [pytest.param(*case[1:], id=case[0]) for case in HOSTILE_SERVERS],
)
def test_a_hostile_server_is_stopped_with_a_documented_error(root, server, reply, overrides, error, words):
    url = server.script("x", reply)
    with override_settings(**overrides):
        message = refused(root, error, lambda: download(url, "new/got.bin"))
    assert any(w in message for w in ((words,) if isinstance(words, str) else words)), message


@pytest.mark.parametrize("url, words", [
    ("http://[::1/x", "the URL 'http://[::1/x' is not a valid URL"),
    ("http://user:secret@[::1/x", "the URL 'http://***@[::1/x' is not a valid URL"),
    ("http://127.0.0.1:99999/x", "is not a valid URL (its port is not a number from 1 to 65535"),
    ("http://127.0.0.1:0/x", "has port 0"),
    (f"http://{'a' * 64}.example/x", f"its part '{'a' * 64}' is not a valid host name label"),
    ("http://a..b/x", "its part '' is not a valid host name label"),
    ("http://bad_host!.example/x", "its part 'bad_host!' is not a valid host name label"),
    (f"http://{'a.' * 127}b/x", "a host name of 255 characters"),
    ("http://example.org/a b", "holds spaces or control characters"),
    ("http://example.org/\ud800", "holds characters that are not valid Unicode"),
    ("http://\ud800.example/x", "is not a valid host name label"),
    ("http://user:secret@example.org/x", "'http://***@example.org/x' carries a user name or password"),
    ("https://secret@example.org/x", "'https://***@example.org/x' carries a user name or password"),
])
def test_a_bad_url_is_refused_before_anything_is_fetched(root, monkeypatch, url, words):
    def no_lookups(*args):
        raise AssertionError("looked up a refused URL")
    monkeypatch.setattr(socket, "getaddrinfo", no_lookups)
    message = refused(root, DownloadRefused, lambda: download(url, "got.bin"))
    assert words in message


@pytest.mark.parametrize("url, error, words", [
    # The parser takes what follows an unencoded /, # or ? for the port.
    ("http://user:secret/x@example.org/", DownloadRefused, "'http://***@example.org/' is not a valid URL (its port"),
    ("http://user:secret#x@example.org/", DownloadRefused, "'http://***@example.org/' is not a valid URL (its port"),
    ("http://user:secret?x@example.org/", DownloadRefused, "'http://***@example.org/' is not a valid URL (its port"),
    # ... or the user name for the host, and a number for the port.
    ("http://user:12#secret@example.org/", DownloadFailed, "cannot resolve the host 'user' of http://***@example.org/"),
    ("//user:secret@example.org/x", DownloadRefused, "'//***@example.org/x' is not http or https"),
    ("https:/user:secret@example.org/x", DownloadRefused, "'https:/***@example.org/x' names no host"),
    ("http://user:sec ret@example.org/x", DownloadRefused, "'http://***@example.org/x' carries a user name or password"),
])
def test_a_refused_url_is_named_without_its_password_however_it_is_written(root, monkeypatch, url, error, words):
    def unknown(*args):
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
    monkeypatch.setattr(socket, "getaddrinfo", unknown)
    message = refused(root, error, lambda: download(url, "got.bin"))
    assert words in message, message


@pytest.mark.parametrize("address, kind", [
    ("127.0.0.1", "loopback"),
    ("0.0.0.0", "unspecified"),
    ("10.20.30.40", "private"),
    ("172.16.0.1", "private"),
    ("192.168.1.1", "private"),
    ("100.64.0.1", "shared (carrier-grade NAT)"),
    ("169.254.169.254", "link-local"),
    ("192.0.2.1", "documentation"),
    ("198.18.0.1", "benchmarking"),
    ("224.0.0.251", "multicast"),
    ("240.0.0.1", "reserved"),
    ("255.255.255.255", "reserved"),
    ("::1", "loopback"),
    ("::", "unspecified"),
    ("::ffff:127.0.0.1", "IPv4-mapped"),
    ("::ffff:8.8.8.8", "IPv4-mapped"),
    ("::127.0.0.1", "reserved"),
    ("fe80::1", "link-local"),
    ("fd12:3456::1", "unique-local"),
    ("ff02::1", "multicast"),
    ("fec0::1", "reserved"),
    ("2001:db8::1", "documentation"),
    ("64:ff9b::a00:1", "private"),
    ("2002:7f00:1::", "loopback"),
])
def test_an_address_that_is_not_public_is_refused(root, monkeypatch, address, kind):
    def no_connections(*args):
        raise AssertionError("connected to a refused address")
    monkeypatch.setattr(socket.socket, "connect", no_connections)
    with override_settings(QUOP_DOWNLOAD_ALLOWED_NETWORKS=()):
        literal = f"[{address}]" if ":" in address else address
        message = refused(root, DownloadRefused, lambda: download(f"http://{literal}/x", "got.bin"))
    assert f"leads to {ipaddress.ip_address(address)} ({kind}), not a public address" in message
    assert "QUOP_DOWNLOAD_ALLOWED_NETWORKS" in message


@pytest.mark.parametrize("address", ["8.8.8.8", "1.1.1.1", "2606:4700:4700::1111", "64:ff9b::808:808"])
def test_a_public_address_passes_and_an_allowed_network_opens_a_private_one(address):
    assert download_module.refusal(ipaddress.ip_address(address), ()) is None
    assert download_module.refusal(ipaddress.ip_address("10.1.2.3"), LOOPBACK) == "private"
    assert download_module.refusal(ipaddress.ip_address("10.1.2.3"), (ipaddress.ip_network("10.0.0.0/8"),)) is None


class Resolver:
    """Stands in for DNS: answers each name with the next of its list ("a,b" for two addresses)."""

    def __init__(self, monkeypatch, answers):
        self.answers = {name: list(addresses) for name, addresses in answers.items()}
        self.asked = []
        monkeypatch.setattr(socket, "getaddrinfo", self)

    def __call__(self, host, port, *args):
        self.asked.append(host)
        answer = self.answers[host].pop(0) if len(self.answers[host]) > 1 else self.answers[host][0]
        return [(socket.AF_INET6, socket.SOCK_STREAM, 6, "", (address, port, 0, 0)) if ":" in address
                else (socket.AF_INET, socket.SOCK_STREAM, 6, "", (address, port))
                for address in answer.split(",")]


def test_a_name_is_resolved_once_and_the_checked_address_is_the_one_connected(root, monkeypatch):
    # The name first resolves to the allowed 127.0.0.2, then to 127.0.0.1:
    # a client that resolved again to connect would reach the other server.
    with ScriptedHTTPServer("127.0.0.2") as allowed:
        port = allowed.listener.getsockname()[1]
        try:
            other = ScriptedHTTPServer("127.0.0.1", port)
        except OSError:
            pytest.skip("the port of 127.0.0.2 is taken on 127.0.0.1")
        with other:
            allowed.script("x", [HELLO])
            other.script("x", [b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!"])
            resolver = Resolver(monkeypatch, {"files.example": ["127.0.0.2", "127.0.0.1"]})
            with override_settings(QUOP_DOWNLOAD_ALLOWED_NETWORKS=(ipaddress.ip_network("127.0.0.2/32"),)):
                result = download(f"http://files.example:{port}/x", "got.bin")
    assert result["bytes"] == 5 and (root / "got.bin").read_bytes() == b"hello"
    assert resolver.asked == ["files.example"]
    assert other.requests == []
    assert "Host: files.example:%d\r\n" % port in allowed.requests[0]


def test_an_address_family_the_machine_lacks_is_passed_over(root, monkeypatch, server):
    Resolver(monkeypatch, {"files.example": ["::1,127.0.0.1"]})
    real = socket.socket

    def without_ipv6(family=socket.AF_INET, *args, **kwargs):
        if family == socket.AF_INET6:
            raise OSError(97, "Address family not supported by protocol")
        return real(family, *args, **kwargs)

    url = server.script("x", [HELLO]).replace("127.0.0.1", "files.example")
    monkeypatch.setattr(socket, "socket", without_ipv6)
    assert download(url, "got.bin")["bytes"] == 5


# A self-signed certificate for files.example and 127.0.0.1, valid until 2126.
TLS = Path(__file__).resolve().parent / "fixtures" / "tls"


@pytest.fixture
def tls_server():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(TLS / "server.crt", TLS / "server.key")
    with ScriptedHTTPServer(tls=context) as server:
        yield server


@pytest.mark.parametrize("name, trusted, words", [
    ("files.example", True, None),
    ("127.0.0.1", True, None),
    ("files.example", False, "the TLS connection failed"),
    ("other.example", True, "the TLS connection failed"),
])
def test_https_checks_the_certificate_against_the_host_named(root, monkeypatch, tls_server, name, trusted, words):
    Resolver(monkeypatch, {"files.example": ["127.0.0.1"], "other.example": ["127.0.0.1"]})
    if trusted:
        monkeypatch.setattr(download_module, "_tls_context", ssl.create_default_context(cafile=str(TLS / "server.crt")))
    url = tls_server.script("x", [HELLO]).replace("127.0.0.1", name)
    if words is None:
        assert download(url, "got.bin")["bytes"] == 5
        assert f"Host: {name}:" in tls_server.requests[0]
    else:
        assert words in refused(root, DownloadFailed, lambda: download(url, "got.bin"))
        assert tls_server.requests == []


def test_an_ipv6_address_is_connected_and_named_in_brackets(root):
    with ScriptedHTTPServer("::1") as server:
        url = server.script("x", [HELLO])
        assert url.startswith("http://[::1]:")
        assert download(url, "got.bin")["bytes"] == 5
    assert f"Host: {url.split('/')[2]}\r\n" in server.requests[0]


def test_a_name_that_resolves_to_a_private_address_is_refused_on_every_hop(root, monkeypatch, server):
    Resolver(monkeypatch, {"metadata.example": ["169.254.169.254"], "localhost": ["127.0.0.1"]})
    url = server.script("x", [head("Location: http://metadata.example/latest", status="302 Found")])
    message = refused(root, DownloadRefused, lambda: download(url, "got.bin"))
    assert "http://metadata.example/latest leads to 169.254.169.254 (link-local)" in message

    with override_settings(QUOP_DOWNLOAD_ALLOWED_NETWORKS=()):
        message = refused(root, DownloadRefused, lambda: download(url.replace("127.0.0.1", "localhost"), "got.bin"))
    assert "leads to 127.0.0.1 (loopback)" in message
    assert len(server.requests) == 1


# (id, the reply to GET /x, what the file holds)
WELL_FORMED = [
    ("length", [HELLO], b"hello"),
    ("length-with-plus", [head("Content-Length: +5"), b"hello"], b"hello"),
    ("chunked-with-trailers", [head("Transfer-Encoding: chunked"), b"2\r\nhe\r\n3;ext=1\r\nllo\r\n0\r\nX-Sum: 1\r\n\r\n"],
     b"hello"),
    ("to-the-close", [head(), b"hello"], b"hello"),
    ("after-100-continue", [b"HTTP/1.1 100 Continue\r\n\r\n", HELLO], b"hello"),
    # The redirect's body is never read: this one would stall a client that did.
    ("redirect-with-a-huge-body", [head("Location: /y", "Content-Length: 1610612736", status="302 Found"),
                                   repeated(b"r", 4 << 20), 30], b"yes"),
    ("permanent-redirect", [head("Location: /y", status="308 Permanent Redirect")], b"yes"),
]


@pytest.mark.parametrize("reply, body", [pytest.param(*case[1:], id=case[0]) for case in WELL_FORMED])
def test_a_well_formed_answer_is_downloaded(root, server, reply, body):
    url = server.script("x", reply)
    server.script("y", [head("Content-Length: 3"), b"yes"])

    assert download(url, "got.bin") == {
        "path": "got.bin", "bytes": len(body), "sha256": hashlib.sha256(body).hexdigest(),
    }
    assert (root / "got.bin").read_bytes() == body
    request = server.requests[0]
    assert request.startswith("GET /x HTTP/1.1\r\n") and "Authorization" not in request


@pytest.mark.parametrize("reply, total", [
    ([head("Content-Length: 200000"), b"p" * 200000], 200000),
    ([head("Transfer-Encoding: chunked"), b"30d40\r\n", b"p" * 200000, b"\r\n0\r\n\r\n"], None),
])
def test_progress_counts_what_arrives_against_the_announced_length(root, server, monkeypatch, reply, total):
    made = []

    class Recorder:
        def __init__(self, expected):
            made.append(self)
            self.total, self.done = expected, 0

        def add(self, count):
            self.done += count

    monkeypatch.setattr(download_module, "Progress", Recorder)
    download(server.script("x", reply), "got.bin")
    assert [(p.total, p.done) for p in made] == [(total, 200000)]
