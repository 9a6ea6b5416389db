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
`--name=value`.
"""
import ipaddress
import os
import sys

DEFAULT_ADDRESS = "127.0.0.1"
DEFAULT_PORT = "5555"
HOW_TO_LOG_IN = (
    "set FLOWER_BASIC_AUTH=user:password (several: user1:pw1,user2:pw2) or pass "
    "--basic-auth=user:password, or configure one of Flower's OAuth logins with --auth; "
    f"or bind to a loopback address such as --address={DEFAULT_ADDRESS}"
)


class Refused(Exception):
    """A configuration Flower must not start with; the message says what to change."""


def _options(argv):
    """Flower's `--name=value` options in order, names with "-" for "_", up to the first non-option."""
    options = []
    for arg in argv:
        if arg == "--" or not arg.startswith("-"):
            break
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


def flower_arguments(argv, environ):
    """The arguments for `celery flower`, or Refused when the address is open and nobody must log in."""
    options = _options(argv)
    address = _last(options, "address", environ, "FLOWER_ADDRESS", DEFAULT_ADDRESS)
    port = _last(options, "port", environ, "FLOWER_PORT", DEFAULT_PORT)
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
    return [f"--address={address}", f"--port={port}", *kept]


def main(argv=None, environ=None):
    argv = sys.argv[1:] if argv is None else argv
    environ = os.environ if environ is None else environ
    try:
        arguments = flower_arguments(argv, environ)
    except Refused as refusal:
        print(f"quop.monitor: {refusal}", file=sys.stderr)
        return 2
    command = [sys.executable, "-m", "celery", "-A", "quop", "flower", *arguments]
    # Flower takes this process's place, so signals reach it directly.
    sys.stdout.flush()
    os.execv(sys.executable, command)


if __name__ == "__main__":
    sys.exit(main())
