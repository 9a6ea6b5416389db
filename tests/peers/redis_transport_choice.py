"""A pytest plugin (-p redis_transport_choice) that runs the peers' Redis tests on either transport.

--redis-transport=both runs each test twice in one run, on Kombu's own
transport and on the project's, the one a test uses being the one that
Kombu's aliases give redis:// and rediss:// while it runs; kombu or quop
chooses one for the whole run (Celery's suite, whose worker lives for the
session). Only the peers' tests are run this way: the project itself
names its transport in its configuration.

With both, and QUOP_PEERS_REDIS_PORTS (kombu=PORT,quop=PORT), each
transport's tests get a Redis server of their own (REDIS_6379_TCP, which
Kombu's tests read): what a test leaves in Redis meets only the same
transport's later tests, as in a run of Kombu's suite alone. The tests of
kombu_replaced.REPLACED are expected to fail on the project's transport.
QUOP_PEERS_OUTCOMES names a file where each test's outcome on each
transport is written as JSON: {test id without the transport: {transport:
{"outcome", "message", "used"}}}, "used" telling whether the project's
transport was made at all (Kombu's Sentinel tests never make it). A test's
setup, call or teardown that runs past QUOP_PEERS_TEST_SECONDS (60) fails.
"""
import json
import os
import re
import signal

import pytest
from kombu import transport

from kombu_replaced import replaced

TRANSPORTS = {"kombu": "kombu.transport.redis:Transport", "quop": "quop.broker.redis:Transport"}
SCHEMES = ("redis", "rediss")
_outcomes = {}


def pytest_addoption(parser):
    parser.addoption("--redis-transport", choices=(*TRANSPORTS, "both"), default="both",
                     help="the transport of redis:// URLs: kombu, quop or both (each test twice)")


def choose(name):
    transport.TRANSPORT_ALIASES.update({scheme: TRANSPORTS[name] for scheme in SCHEMES})
    # Kombu resolves an alias once and keeps the class.
    for scheme in SCHEMES:
        transport._transport_cache.pop(scheme, None)


def pytest_configure(config):
    config.addinivalue_line("markers", "env(name): the server a peer's test needs")
    config.addinivalue_line("markers", "flaky: a peer's own mark; run once here, with no reruns")
    config.addinivalue_line("markers", "timeout: a peer's own mark")
    chosen = config.getoption("--redis-transport")
    if chosen != "kombu":
        # Importing the transport makes the project's application (quop/__init__.py), which
        # Celery takes as the current one: made now, it is the suite's own apps that come after.
        import quop.broker.redis  # noqa: F401
    if chosen != "both":
        choose(chosen)


def pytest_generate_tests(metafunc):
    if metafunc.config.getoption("--redis-transport") == "both":
        metafunc.parametrize("redis_transport", list(TRANSPORTS), indirect=True)


def test_id(item):
    """The item's node id without the transport's own id among its parameters' ids."""
    name = item.callspec.params["redis_transport"]
    head, _, ids = item.nodeid.partition("[")
    rest = [part for part in ids.rstrip("]").split("-") if part != name]
    return f"{head}[{'-'.join(rest)}]" if rest else head


def pytest_collection_modifyitems(items):
    for item in items:
        params = getattr(item, "callspec", None) and item.callspec.params
        if params and params.get("redis_transport") == "quop":
            reason = replaced(test_id(item))
            if reason:
                item.add_marker(pytest.mark.xfail(reason=f"replaced on purpose: {reason}", strict=True))


@pytest.fixture(autouse=True)
def redis_transport(request):
    """Autouse, so that it comes before the tests' own fixtures: a Connection resolves its transport once."""
    if not hasattr(request, "param"):
        yield request.config.getoption("--redis-transport")
        return
    from quop.broker.redis import Transport

    saved = {scheme: transport.TRANSPORT_ALIASES[scheme] for scheme in SCHEMES}
    saved_port = os.environ.get("REDIS_6379_TCP")
    ports = os.environ.get("QUOP_PEERS_REDIS_PORTS")
    if ports:
        os.environ["REDIS_6379_TCP"] = dict(pair.split("=") for pair in ports.split(","))[request.param]
    made = Transport.__init__
    request.node.quop_used = False

    def counting(self, *args, **kwargs):
        request.node.quop_used = True
        made(self, *args, **kwargs)

    Transport.__init__ = counting
    choose(request.param)
    try:
        yield request.param
    finally:
        Transport.__init__ = made
        transport.TRANSPORT_ALIASES.update(saved)
        for scheme in SCHEMES:
            transport._transport_cache.pop(scheme, None)
        if saved_port is not None:
            os.environ["REDIS_6379_TCP"] = saved_port


def first_line(report):
    crash = getattr(report.longrepr, "reprcrash", None)
    text = (crash.message if crash is not None else str(report.longrepr or "")).strip()
    return re.sub(r"\s+", " ", text.splitlines()[0] if text else "")[:240]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    params = getattr(item, "callspec", None) and item.callspec.params
    if not params or "redis_transport" not in params:
        return
    entry = _outcomes.setdefault(test_id(item), {}).setdefault(
        params["redis_transport"], {"outcome": "passed", "message": ""})
    entry["used"] = getattr(item, "quop_used", False)
    if entry["outcome"] != "passed":
        return
    if hasattr(report, "wasxfail"):
        # A strict xfail that passes is reported failed, without wasxfail.
        if report.skipped:
            entry.update(outcome="xfailed", message=report.wasxfail)
    elif report.skipped:
        entry.update(outcome="skipped", message=first_line(report))
    elif report.failed:
        entry.update(outcome="failed" if report.when == "call" else "error", message=first_line(report))


def pytest_sessionfinish(session):
    path = os.environ.get("QUOP_PEERS_OUTCOMES")
    if path:
        with open(path, "w") as out:
            json.dump(_outcomes, out, indent=1, sort_keys=True)


def _expired(signum, frame):
    raise TimeoutError(f"over QUOP_PEERS_TEST_SECONDS ({os.environ.get('QUOP_PEERS_TEST_SECONDS', '60')} s)")


def _timed():
    signal.signal(signal.SIGALRM, _expired)
    signal.setitimer(signal.ITIMER_REAL, float(os.environ.get("QUOP_PEERS_TEST_SECONDS", "60")))
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_setup(item):
    yield from _timed()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    yield from _timed()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    yield from _timed()
