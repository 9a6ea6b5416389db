"""Which requests the monitor answers: its own host names, and changes only from its own pages.

A page on another site can make a browser send requests to the monitor,
with the login the browser keeps for it. Three things stop it here, in
front of every handler of Flower's:

- No answer allows another origin to read it. Flower sends
  `Access-Control-Allow-Origin: *` when no login is configured; the monitor
  sends no such header, so a browser keeps every answer from other sites.
- Only the monitor's own host names are served. A site whose name an
  attacker makes resolve to 127.0.0.1 (DNS rebinding) is, to the browser,
  that site, reading the monitor's answers; its requests carry its name in
  `Host`. Served are an address written as such (its origin is that
  address), localhost, this machine's names, the name given to --address,
  and the names in QUOP_MONITOR_HOSTS; any other name gets 400.
- A request that changes something (any method but GET, HEAD and OPTIONS)
  must come from the monitor's own pages: its `Origin` header, or without
  one its `Referer`, names the host and port it was sent to. Browsers send
  `Origin` with every such request, and another site cannot set it; a
  script sends it itself. Anything else gets 403.
"""
import ipaddress
import re
import socket
from urllib.parse import urlsplit

HOSTS_VARIABLE = "QUOP_MONITOR_HOSTS"
SAFE_METHODS = ("GET", "HEAD", "OPTIONS")
_DEFAULT_PORTS = {"http": "80", "https": "443"}
# A host name as DNS has it: dot-separated labels of letters, digits and hyphens.
_HOST_NAME = re.compile(r"(?i)^(?!-)[a-z0-9-]{1,63}(?<!-)(\.(?!-)[a-z0-9-]{1,63}(?<!-))*\.?$")


class BadHostName(ValueError):
    """An entry of QUOP_MONITOR_HOSTS that is not a host name."""


def served_names(address, environ):
    """The host names the monitor answers to besides addresses; BadHostName for a bad given one."""
    names = {"localhost", socket.gethostname(), socket.getfqdn()}
    if address and not _is_address(address):
        names.add(address)
    for entry in environ.get(HOSTS_VARIABLE, "").split(","):
        entry = entry.strip()
        if not entry:
            continue
        if not _HOST_NAME.match(entry):
            raise BadHostName(
                f"{HOSTS_VARIABLE} must list host names separated by commas, such as "
                f"monitor.example.org,flower.internal; {entry!r} is not one (no scheme, port or '*')")
        names.add(entry)
    return frozenset(name.lower().rstrip(".") for name in names)


def _is_address(host):
    try:
        ipaddress.ip_address(host.strip("[]"))
        return True
    except ValueError:
        return False


def _split_host(host):
    """(name, port or None) of a Host header's value, the name in lower case."""
    host = host.strip().lower()
    if host.startswith("["):
        name, _, rest = host.partition("]")
        return name + "]", rest[1:] if rest.startswith(":") else None
    name, colon, port = host.rpartition(":")
    if colon and port.isdigit():
        return name, port
    return host, None


def refusal(request, names):
    """(status, text) to answer `request` with instead of Flower, or None to let Flower answer."""
    name, port = _split_host(request.host)
    if not (_is_address(name) or name.rstrip(".") in names):
        return 400, (f"this monitor does not serve the host name {name!r}; if it is one of its "
                     f"names, add it to {HOSTS_VARIABLE} (host names separated by commas)")
    if request.method in SAFE_METHODS:
        return None
    origin = request.headers.get("Origin") or request.headers.get("Referer")
    if origin is None or _netloc(origin) != _netloc_of_host(name, port):
        return 403, (f"a {request.method} request must come from the monitor's own pages: its "
                     f"Origin header must be {request.protocol}://{request.host} (a script sends "
                     "that header itself)")
    return None


def _netloc(url):
    """(name, port) that a URL names, the port left out when it is its scheme's default."""
    try:
        parts = urlsplit(url)
        port = parts.port
    except ValueError:
        return None
    if parts.scheme not in _DEFAULT_PORTS or not parts.hostname:
        return None  # "null", a file page, or something unreadable
    name = f"[{parts.hostname}]" if ":" in parts.hostname else parts.hostname
    return _netloc_of_host(name, None if port is None else str(port))


def _netloc_of_host(name, port):
    # A proxy in front may serve https for an http monitor: either default port counts as none.
    return name.rstrip("."), None if port in _DEFAULT_PORTS.values() else port
