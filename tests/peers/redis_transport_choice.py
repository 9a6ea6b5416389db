"""A pytest plugin (-p redis_transport_choice) that runs the peers' Redis tests on either transport.

--redis-transport=both runs each test twice in one run, on Kombu's own
transport and on the project's, the one a test uses being the one that
Kombu's aliases give redis:// and rediss:// while it runs; kombu or quop
chooses one for the whole run (Celery's suite, whose worker lives for the
session). Only the peers' tests are run this way: the project itself
names its transport in its configuration.
"""
import pytest
from kombu import transport

TRANSPORTS = {"kombu": "kombu.transport.redis:Transport", "quop": "quop.broker.redis:Transport"}
SCHEMES = ("redis", "rediss")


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


@pytest.fixture(autouse=True)
def redis_transport(request):
    """Autouse, so that it comes before the tests' own fixtures: a Connection resolves its transport once."""
    if not hasattr(request, "param"):
        yield request.config.getoption("--redis-transport")
        return
    saved = {scheme: transport.TRANSPORT_ALIASES[scheme] for scheme in SCHEMES}
    choose(request.param)
    yield request.param
    transport.TRANSPORT_ALIASES.update(saved)
    for scheme in SCHEMES:
        transport._transport_cache.pop(scheme, None)
