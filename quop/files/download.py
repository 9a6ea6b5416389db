"""The download task's work: an http or https URL into a file beneath the storage root.

The server is hostile until it has proved otherwise. The HTTP parser reads
through a metered stream that counts every byte the server sends (heads,
chunk framing and trailers as well as content) and watches the clock, so a
response is stopped when its head or framing passes its cap, its content
passes QUOP_DOWNLOAD_MAX_BYTES, the server is silent for
QUOP_DOWNLOAD_TIMEOUT seconds or the whole download, redirects included,
runs past QUOP_DOWNLOAD_DEADLINE. Each host is resolved once, every address
is checked, and the socket connects to an address that passed: a name that
resolves elsewhere the second time cannot lead into a private network.
Redirects are followed by hand, each hop checked the same way, and their
bodies are never read.
"""
import errno
import hashlib
import http.client
import io
import ipaddress
import re
import socket
import ssl
import stat
import time
import urllib.parse
from collections import namedtuple

from django.conf import settings

from ..monitor.redact import mask
from . import attempts, records
from .errors import DownloadFailed, DownloadRefused
from .progress import Progress
from .storage import Root, identity, replacement

CHUNK = 1 << 16
ALLOWED_SCHEMES = ("http", "https")
MAX_REDIRECTS = 10
# A response's status line and headers, interim 100 Continue heads included.
MAX_HEAD_BYTES = 256 << 10
# What the parser may have read ahead of the content it has handed over.
READ_AHEAD = 2 * CHUNK
# Server text quoted in a message (a reason phrase, a bad status line).
QUOTED = 120

# Addresses that are not globally reachable, with the word a refusal uses.
# IPv6 outside 2000::/3 (loopback, unspecified, IPv4-mapped and -compatible,
# unique-local, link-local, site-local, multicast, reserved) is refused as a
# whole; the NAT64 and 6to4 prefixes are judged by the IPv4 address inside.
_NOT_GLOBAL = [(ipaddress.ip_network(network), kind) for network, kind in [
    ("0.0.0.0/8", "unspecified"),
    ("10.0.0.0/8", "private"),
    ("100.64.0.0/10", "shared (carrier-grade NAT)"),
    ("127.0.0.0/8", "loopback"),
    ("169.254.0.0/16", "link-local"),
    ("172.16.0.0/12", "private"),
    ("192.0.0.0/24", "reserved"),
    ("192.0.2.0/24", "documentation"),
    ("192.88.99.0/24", "reserved"),
    ("192.168.0.0/16", "private"),
    ("198.18.0.0/15", "benchmarking"),
    ("198.51.100.0/24", "documentation"),
    ("203.0.113.0/24", "documentation"),
    ("224.0.0.0/4", "multicast"),
    ("240.0.0.0/4", "reserved"),
    ("::/128", "unspecified"),
    ("::1/128", "loopback"),
    ("::ffff:0:0/96", "IPv4-mapped"),
    ("64:ff9b:1::/48", "local NAT64"),
    ("fc00::/7", "unique-local"),
    ("fe80::/10", "link-local"),
    ("ff00::/8", "multicast"),
    ("2001::/23", "reserved"),
    ("2001:db8::/32", "documentation"),
    ("3fff::/20", "documentation"),
]]
_GLOBAL_UNICAST = ipaddress.ip_network("2000::/3")
_NAT64 = ipaddress.ip_network("64:ff9b::/96")
_SIX_TO_FOUR = ipaddress.ip_network("2002::/16")
_LABEL = re.compile(r"[a-z0-9_]([a-z0-9_-]*[a-z0-9_])?\Z")

Target = namedtuple("Target", "url scheme host port ip request_target host_header")


def _quoted(text):
    text = str(text)
    return repr(text if len(text) <= QUOTED else text[:QUOTED] + "...")


def shown(url):
    """`url` as a message may show it: a user name or password in it is replaced by ***."""
    return mask(url)


def _unparsable(error):
    """What is wrong with a URL the parser refused, in words that quote none of it.

    The parser's own messages quote parts of the URL (a port of "Sekr1t" is
    a password with "/" or "#" in it), and refusals reach logs and results.
    """
    text = str(error)
    if text.startswith("Port"):
        return (" (its port is not a number from 1 to 65535; a password holding /, ? or # "
                "must have them percent-encoded)")
    if "IPv6" in text:
        return " (its host has an unmatched [ or ])"
    return ""


# Checking a URL

def parse_url(url, redirected_from=None):
    """The checked parts of an http or https URL, or DownloadRefused saying what is wrong."""
    if not isinstance(url, str):
        raise DownloadRefused(f"the URL must be text, not {type(url).__name__}")
    where = f" (redirected from {redirected_from})" if redirected_from else ""
    named = f"the URL {shown(url)!r}{where}"
    try:
        parts = urllib.parse.urlsplit(url)
        port = parts.port
    except ValueError as error:
        raise DownloadRefused(f"{named} is not a valid URL{_unparsable(error)}; correct it") from None
    if parts.scheme.lower() not in ALLOWED_SCHEMES:
        raise DownloadRefused(f"{named} is not http or https; only those are downloaded")
    if "@" in parts.netloc:
        raise DownloadRefused(
            f"{named} carries a user name or password; downloads send no credentials, "
            "so remove them from the URL"
        )
    if not parts.hostname:
        raise DownloadRefused(f"{named} names no host")
    if port == 0:
        raise DownloadRefused(f"{named} has port 0; give a port from 1 to 65535")
    scheme = parts.scheme.lower()
    host, ip = _check_host(parts.hostname, named)
    port = port or (443 if scheme == "https" else 80)
    if any(ord(c) <= 0x20 or ord(c) == 0x7f for c in parts.path + parts.query):
        raise DownloadRefused(f"{named} holds spaces or control characters; percent-encode them")
    # Non-ASCII in the path or query goes out percent-encoded, as browsers send it.
    try:
        request_target = urllib.parse.quote(parts.path or "/", safe="/%:@!$&'()*+,;=-._~")
        if parts.query:
            request_target += "?" + urllib.parse.quote(parts.query, safe="/?%:@!$&'()*+,;=-._~")
    except UnicodeError:
        raise DownloadRefused(f"{named} holds characters that are not valid Unicode; correct it") from None
    host_header = f"[{host}]" if ip is not None and ip.version == 6 else host
    if parts.port:
        host_header += f":{port}"
    return Target(url, scheme, host, port, ip, request_target, host_header)


def _check_host(host, named):
    """(the host in ASCII, its address if it is one), or DownloadRefused."""
    try:
        return host, ipaddress.ip_address(host)
    except ValueError:
        pass
    if ":" in host or "%" in host:
        raise DownloadRefused(f"{named} has the host {_quoted(host)}, which is not a usable address; correct it")
    name = host[:-1] if host.endswith(".") else host
    labels = []
    for label in name.split("."):
        try:
            ascii_label = label.encode("idna").decode("ascii") if label else ""
        except UnicodeError:
            ascii_label = None
        if not ascii_label or len(ascii_label) > 63 or not _LABEL.match(ascii_label.lower()):
            raise DownloadRefused(
                f"{named} has the host {_quoted(host)}, and its part {_quoted(label)} is not a valid "
                "host name label (1 to 63 letters, digits or hyphens); correct the host"
            )
        labels.append(ascii_label.lower())
    ascii_host = ".".join(labels)
    if len(ascii_host) > 253:
        raise DownloadRefused(
            f"{named} has a host name of {len(ascii_host)} characters, more than the 253 DNS allows"
        )
    return ascii_host, None


def allowed_networks():
    return tuple(settings.QUOP_DOWNLOAD_ALLOWED_NETWORKS)


def refusal(address, allowed):
    """Why `address` may not be fetched ("loopback", "private", ...), or None if it may."""
    if any(address.version == network.version and address in network for network in allowed):
        return None
    if address.version == 6:
        if address in _NAT64:
            return refusal(ipaddress.IPv4Address(address.packed[-4:]), allowed)
        if address in _SIX_TO_FOUR:
            return refusal(ipaddress.IPv4Address(address.packed[2:6]), allowed)
        if address not in _GLOBAL_UNICAST and not any(address in network for network, _ in _NOT_GLOBAL):
            return "reserved"
    for network, kind in _NOT_GLOBAL:
        if address.version == network.version and address in network:
            return kind
    return None


def _addresses(target, allowed, clock):
    """The socket addresses of `target` that may be fetched, resolved once; or the refusal."""
    if target.ip is not None:
        found = [(socket.AF_INET6 if target.ip.version == 6 else socket.AF_INET,
                  (str(target.ip), target.port))]
    else:
        clock.check(target.url)
        try:
            found = [(family, address) for family, _, _, _, address in socket.getaddrinfo(
                target.host, target.port, 0, socket.SOCK_STREAM, socket.IPPROTO_TCP)]
        except (socket.gaierror, UnicodeError) as error:
            reason = getattr(error, "strerror", None) or error
            raise DownloadFailed(
                f"cannot resolve the host {target.host!r} of {shown(target.url)} ({reason}); "
                "check the host name"
            ) from None
    usable, refused = [], []
    for family, address in found:
        # A link-local IPv6 address comes with its interface after "%".
        ip = ipaddress.ip_address(address[0].split("%", 1)[0])
        kind = refusal(ip, allowed)
        if kind is None:
            usable.append((family, address))
        else:
            refused.append(f"{ip} ({kind})")
    if not usable:
        raise DownloadRefused(
            f"{shown(target.url)} leads to {', '.join(sorted(set(refused)))}, not a public address; "
            "downloads from such addresses are refused unless QUOP_DOWNLOAD_ALLOWED_NETWORKS "
            "includes their network"
        )
    return usable


# Time and bytes

class _Clock:
    """The silence timeout and the total deadline of one download."""

    def __init__(self, timeout, deadline):
        self.timeout = timeout
        self.deadline = deadline
        self.ends = time.monotonic() + deadline
        self.last_wait_to_deadline = False

    def check(self, url):
        """The time the next wait may take; DownloadFailed once the deadline has passed."""
        left = self.ends - time.monotonic()
        if left <= 0:
            raise self._past_deadline(url)
        self.last_wait_to_deadline = left < self.timeout
        return min(self.timeout, left)

    def timed_out(self, url):
        """The error for a wait that timed out: the deadline's, or the silence timeout's."""
        if self.last_wait_to_deadline:
            return self._past_deadline(url)
        return DownloadFailed(
            f"no data from {shown(url)} for {self.timeout:g} seconds (QUOP_DOWNLOAD_TIMEOUT)"
        )

    def _past_deadline(self, url):
        return DownloadFailed(
            f"the download of {shown(url)} took longer than QUOP_DOWNLOAD_DEADLINE="
            f"{self.deadline:g} seconds; stopped"
        )


class _MeteredStream(io.RawIOBase):
    """The socket as the HTTP parser reads it: every byte counted, every wait timed.

    Bytes the server sent beyond the content handed over so far (heads, chunk
    framing, trailers) may be at most MAX_HEAD_BYTES plus as many as the
    content itself, and the parser's read-ahead.
    """

    def __init__(self, sock, url, clock):
        self.sock = sock
        self.url = url
        self.clock = clock
        self.received = 0
        self.delivered = 0
        self.in_body = False

    def readable(self):
        return True

    def readinto(self, buffer):
        self.sock.settimeout(self.clock.check(self.url))
        try:
            count = self.sock.recv_into(memoryview(buffer)[:CHUNK])
        except socket.timeout:
            raise self.clock.timed_out(self.url) from None
        self.received += count
        if self.received - 2 * self.delivered > MAX_HEAD_BYTES + READ_AHEAD:
            if not self.in_body:
                raise DownloadFailed(
                    f"{shown(self.url)} sends a response head (status line, headers and interim "
                    f"responses) of more than {MAX_HEAD_BYTES} bytes; stopped"
                )
            raise DownloadFailed(
                f"{shown(self.url)} sends more chunk framing and trailers than content "
                f"({self.received} bytes for {self.delivered} bytes of content); stopped"
            )
        return count

    def close(self):
        # Closing the response closes its reader, this stream and the socket.
        if not self.closed:
            self.sock.close()
        super().close()


class _MeteredSocket:
    """What http.client.HTTPResponse needs of a socket: a reader, here the metered one."""

    def __init__(self, stream):
        self.stream = stream

    def makefile(self, mode):
        return io.BufferedReader(self.stream, CHUNK)


_tls_context = None


def _tls():
    global _tls_context
    if _tls_context is None:
        _tls_context = ssl.create_default_context()
    return _tls_context


def _connect(target, clock, allowed):
    """A socket connected to a checked address of `target`, through TLS for https."""
    failures = []
    for family, address in _addresses(target, allowed, clock):
        try:
            sock = socket.socket(family, socket.SOCK_STREAM)
        except OSError as error:
            if error.errno in (errno.EMFILE, errno.ENFILE):
                raise  # the worker's own shortage, not the address's
            # A family this machine does not have, IPv6 say: try the next address.
            failures.append(f"{address[0]}: {error.strerror or error}")
            continue
        try:
            sock.settimeout(clock.check(target.url))
            sock.connect(address)
            if target.scheme == "https":
                # The handshake is one wait: the timeout bounds it as a whole.
                sock.settimeout(clock.check(target.url))
                sock = _tls().wrap_socket(sock, server_hostname=target.host)
            return sock
        except DownloadFailed:
            sock.close()
            raise
        except socket.timeout:
            sock.close()
            raise clock.timed_out(target.url) from None
        except ssl.SSLError as error:
            sock.close()
            raise DownloadFailed(
                f"cannot fetch {shown(target.url)}: the TLS connection failed ({error}); "
                "the server's certificate must be valid for its host"
            ) from None
        except OSError as error:
            sock.close()
            failures.append(f"{address[0]}: {error.strerror or error}")
    raise DownloadFailed(f"cannot fetch {shown(target.url)}: {'; '.join(failures)}")


def _request(target):
    return (
        f"GET {target.request_target} HTTP/1.1\r\n"
        f"Host: {target.host_header}\r\n"
        "User-Agent: quop-download\r\n"
        "Accept: */*\r\n"
        "Accept-Encoding: identity\r\n"
        "Connection: close\r\n\r\n"
    ).encode("ascii")


def _broken(url, error):
    if isinstance(error, http.client.IncompleteRead):
        return DownloadFailed(f"{shown(url)} broke off {error.expected} bytes short of its end")
    return DownloadFailed(f"{shown(url)} sent a response that is not valid HTTP ({_quoted(error)})")


def _open(target, clock, allowed):
    """(stream, begun response) for one GET of `target`; closing the response closes the socket."""
    sock = _connect(target, clock, allowed)
    try:
        try:
            sock.settimeout(clock.check(target.url))
            sock.sendall(_request(target))
        except DownloadFailed:
            raise
        except socket.timeout:
            raise clock.timed_out(target.url) from None
        except OSError as error:
            raise DownloadFailed(f"cannot fetch {shown(target.url)}: sending the request failed ({error})") from None
    except BaseException:
        sock.close()
        raise
    stream = _MeteredStream(sock, target.url, clock)
    response = http.client.HTTPResponse(_MeteredSocket(stream), method="GET")
    try:
        try:
            response.begin()
        except DownloadFailed:
            raise
        except http.client.HTTPException as error:
            raise _broken(target.url, error) from None
        except OSError as error:
            raise DownloadFailed(f"{shown(target.url)} broke off before its answer ({error})") from None
    except BaseException:
        response.close()
        raise
    stream.in_body = True
    return stream, response


def _follow(url, clock, allowed):
    """Follow redirects from `url`; (stream, response, target) of the answer that has content."""
    target = parse_url(url)
    for _ in range(MAX_REDIRECTS + 1):
        stream, response = _open(target, clock, allowed)
        status = response.status
        if 200 <= status < 300:
            return stream, response, target
        location = response.getheader("Location")
        # A redirect's body is never read: closing the connection drops it.
        response.close()
        if status in (301, 302, 303, 307, 308) and location:
            try:
                next_url = urllib.parse.urljoin(target.url, location.strip())
            except ValueError:
                next_url = location
            target = parse_url(next_url, shown(target.url))
            continue
        raise DownloadFailed(f"{shown(target.url)} answered {status} {_quoted(response.reason)[1:-1]}")
    raise DownloadFailed(f"{shown(url)} redirects more than {MAX_REDIRECTS} times; stopped")


def _announced(response, url):
    """The content's length as http.client parsed it; None when chunked or not announced."""
    lengths = response.msg.get_all("Content-Length") or []
    if response.chunked or not lengths:
        return None
    if len({length.strip() for length in lengths}) > 1:
        raise DownloadFailed(
            f"{shown(url)} announces two lengths ({', '.join(_quoted(n) for n in lengths[:2])}); "
            "its answer is ambiguous"
        )
    if response.length is None:
        raise DownloadFailed(
            f"{shown(url)} announces the length {_quoted(lengths[0])}, which is not a number of bytes"
        )
    return response.length


def _copy(response, stream, out, url, declared, max_bytes):
    """Copy the content into `out`; returns (bytes, sha256 hex)."""
    digest = hashlib.sha256()
    progress = Progress(declared)
    size = 0
    while True:
        try:
            chunk = response.read(CHUNK)
        except DownloadFailed:
            raise
        except http.client.HTTPException as error:
            raise _broken(url, error) from None
        except OSError as error:
            raise DownloadFailed(f"{shown(url)} broke off: {error}") from None
        if not chunk:
            break
        size += len(chunk)
        stream.delivered = size
        if size > max_bytes:
            raise DownloadFailed(
                f"{shown(url)} sends more than QUOP_DOWNLOAD_MAX_BYTES={max_bytes} bytes; stopped"
            )
        digest.update(chunk)
        out.write(chunk)
        progress.add(len(chunk))
    # Read by chunks, http.client takes an early close for the end.
    if declared is not None and size < declared:
        raise DownloadFailed(
            f"{shown(url)} closed the connection after {size} of the {declared} bytes it announced; "
            "it broke off short"
        )
    return size, digest.hexdigest()


def _check_destination(root, destination):
    """Refuse a bad destination before anything is fetched."""
    try:
        place = root.locate(destination, "destination")
    except FileNotFoundError:
        return  # folders on the way are made once the body comes
    with place:
        status = place.status()
        if status is not None and stat.S_ISDIR(status.st_mode):
            raise IsADirectoryError(f"the destination {place.shown!r} is a folder; name a file")


def fetch(url, destination, attempt=attempts.DIRECT_CALL):
    """The download task's work: `url` into the file `destination` beneath the storage root.

    An existing file there is replaced only once the download is complete.
    Returns {"path", "bytes", "sha256"}, the path relative to the storage root.
    `attempt` is the task's (see quop.files.attempts).
    """
    parse_url(url)
    max_bytes = settings.QUOP_DOWNLOAD_MAX_BYTES
    clock = _Clock(settings.QUOP_DOWNLOAD_TIMEOUT, settings.QUOP_DOWNLOAD_DEADLINE)
    call = [url, destination]
    with Root() as root:
        done = records.finished(root, attempt.task_id, call, destination)
        if done is not None:
            return done  # an earlier attempt of this task put its file in place
        _check_destination(root, destination)
        stream, response, answered = _follow(url, clock, allowed_networks())
        with response:
            declared = _announced(response, answered.url)
            if declared is not None and declared > max_bytes:
                raise DownloadFailed(
                    f"{shown(answered.url)} is {declared} bytes, more than QUOP_DOWNLOAD_MAX_BYTES={max_bytes}"
                )
            with root.locate(destination, "destination", create=True) as place:
                if attempt.again:
                    attempts.sweep(place.fd)  # an earlier attempt may have left its part file here
                with replacement(place, attempts.staging_name("download", attempt.task_id, ".part")) as out:
                    size, sha256 = _copy(response, stream, out, answered.url, declared, max_bytes)
                    result = {"path": place.shown, "bytes": size, "sha256": sha256}
                    records.write(root, attempt.task_id, call, identity(out.fileno()), result)
    return result
