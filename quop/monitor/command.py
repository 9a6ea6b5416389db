"""Start Flower, the Celery monitor, on the project's application.

    python -m quop.monitor [FLOWER OPTIONS...]        (`make monitor` runs this)

Flower's pages show every task's arguments and results, and a logged-in user
can start and stop tasks. Bound to a loopback address it may run without a
login; on any other address it starts only with one of Flower's logins
configured (basic authentication, or an OAuth provider through --auth).

The address and the port are decided here, from the command line, then
Flower's own FLOWER_ADDRESS and FLOWER_PORT, then 127.0.0.1:5555, and always
handed to Flower on its command line, which wins over its configuration file:
the address checked is the address bound. Options take Flower's form,
`--name=value`; "--" and other words are refused. A port that is not a
number, or that another process holds already, stops it in one line before
anything starts.

The task list shows each failure's exception in a column of its own, unless
--tasks-columns (or FLOWER_TASKS_COLUMNS) chooses the columns.

Flower answers only for its own host names (QUOP_MONITOR_HOSTS adds more),
and takes changes only from its own pages (see origins).
"""
import errno
import ipaddress
import os
import socket
import sys

from .origins import BadHostName, served_names
from .pages import FlowerChanged

DEFAULT_ADDRESS = "127.0.0.1"
DEFAULT_PORT = "5555"
HOW_TO_LOG_IN = (
    "set FLOWER_BASIC_AUTH=user:password (several: user1:pw1,user2:pw2) or pass "
    "--basic-auth=user:password, or configure one of Flower's OAuth logins with --auth; "
    f"or bind to a loopback address such as --address={DEFAULT_ADDRESS}"
)


# Flower's default columns, and the exception of a failure.
TASKS_COLUMNS = "name,uuid,state,args,kwargs,result,received,started,runtime,worker,exception"


class Refused(Exception):
    """A configuration Flower must not start with; the message says what to change."""


def _options(argv):
    """Flower's `--name=value` options in order, names with "-" for "_".

    Flower reads its options past "--" and past other words, so both are
    refused here: what is judged is all that Flower applies.
    """
    options = []
    for arg in argv:
        if arg == "--" or not arg.startswith("-"):
            raise Refused(
                f"{arg!r} is not one of Flower's options: give only options, each as --name=value, "
                "with no '--' and no other words (Flower would apply options after them unchecked)"
            )
        name, has_value, value = arg.lstrip("-").partition("=")
        options.append((name.replace("_", "-"), value if has_value else None))
    return options


def _last(options, name, environ, variable, default=None):
    values = [value for key, value in options if key == name]
    if values:
        if values[-1] is None:
            raise Refused(f"--{name} needs a value: write --{name}=VALUE")
        return values[-1]
    return environ.get(variable, default)


def is_loopback(address):
    if address.strip("[]").lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(address.strip("[]")).is_loopback
    except ValueError:
        # A host name other than localhost, or "" for every interface.
        return False


def _check_basic_auth(value):
    for entry in value.split(","):
        user, colon, password = entry.strip().partition(":")
        if not (user and colon and password):
            raise Refused(
                f"the basic authentication entry {entry.strip()!r} is not user:password; "
                "give each login as user:password, separated by commas"
            )


def _check_port(given, port):
    """Refused unless `port` (from the option or variable `given`) is a number from 1 to 65535."""
    try:
        number = int(port)
    except ValueError:
        number = 0
    if not 0 < number < 65536:
        raise Refused(f"{given} must be a port number from 1 to 65535, got {port!r}")


def check_free(address, port):
    """Refused when `port` on `address` is taken: Flower would fail with a traceback after starting."""
    try:
        found = socket.getaddrinfo(address or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except socket.gaierror as error:
        raise Refused(f"the address {address!r} cannot be resolved ({error.strerror}); "
                      f"give --address an address or a host name of this machine") from None
    for family, kind, protocol, _, where in found:
        with socket.socket(family, kind, protocol) as probe:
            # As Tornado binds: a port left in TIME_WAIT is free.
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(where)
            except OSError as error:
                if error.errno == errno.EADDRINUSE:
                    raise Refused(f"port {port} on {address or 'every interface'} is in use by "
                                  "another process; stop it, or choose another with --port=NUMBER") from None
                if error.errno != errno.EADDRNOTAVAIL:
                    raise Refused(f"cannot listen on {address or 'every interface'} port {port} "
                                  f"({error.strerror}); choose another --address or --port") from None


def flower_arguments(argv, environ):
    """The arguments for `celery flower`, or Refused when the address is open and nobody must log in."""
    options = _options(argv)
    address = _last(options, "address", environ, "FLOWER_ADDRESS", DEFAULT_ADDRESS)
    port = _last(options, "port", environ, "FLOWER_PORT", DEFAULT_PORT)
    # Flower reads its variable even where the option overrides it.
    if "FLOWER_PORT" in environ:
        _check_port("FLOWER_PORT", environ["FLOWER_PORT"])
    _check_port("--port", port)
    basic_auth = _last(options, "basic-auth", environ, "FLOWER_BASIC_AUTH", "")
    oauth = _last(options, "auth", environ, "FLOWER_AUTH", "")
    if basic_auth:
        _check_basic_auth(basic_auth)
    if not is_loopback(address) and not (basic_auth or oauth):
        shown = address or "every interface"
        raise Refused(
            f"Flower is not started on {shown} (port {port}) without a login: anyone who reaches it "
            f"could read every task's arguments and start or stop tasks; {HOW_TO_LOG_IN}"
        )
    kept = [arg for arg in argv
            if not any(arg.lstrip("-").replace("_", "-").startswith(name) for name in ("address=", "port="))]
    columns = [] if _last(options, "tasks-columns", environ, "FLOWER_TASKS_COLUMNS") \
        else [f"--tasks_columns={TASKS_COLUMNS}"]
    return [f"--address={address}", f"--port={port}", *columns, *kept]


def main(argv=None, environ=None):
    argv = sys.argv[1:] if argv is None else argv
    environ = os.environ if environ is None else environ
    try:
        arguments = flower_arguments(argv, environ)
        address = arguments[0].partition("=")[2]
        check_free(address, int(arguments[1].partition("=")[2]))
        names = served_names(address, environ)
    except (Refused, BadHostName) as refusal:
        print(f"quop.monitor: {refusal}", file=sys.stderr)
        return 2
    return run_flower(arguments, names)


def run_flower(arguments, names):
    """`celery -A quop flower ARGUMENTS` in this process, so that signals reach it directly."""
    from celery.bin.celery import main as celery_main

    from . import flower_hooks
    from ..folders import create_default_folders

    # Its event queue is bound in the embedded broker's control folder.
    create_default_folders()
    try:
        flower_hooks.install(names)
    except FlowerChanged as error:
        print(f"quop.monitor: {error}", file=sys.stderr)
        return 2
    sys.argv = ["celery", "-A", "quop", "flower", *arguments]
    return celery_main()

