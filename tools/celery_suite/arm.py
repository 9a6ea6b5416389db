"""A pytest plugin for Celery's own integration suite: the broker and the result store of one arm.

Loaded with -p arm (this folder on the path) by run.py, which sets
TEST_BROKER and TEST_BACKEND (the suite's own variables) and the folders.
QUOP_SUITE_BROKER is "embedded" (the project's transport, quop.broker, at
quop://) or "kombu" (Kombu's own filesystem://); QUOP_SUITE_RESULTS is
"redis", "file" (the project's file store, quop.results) or "celery-file"
(Celery's own FilesystemBackend at the same file:// URL).
"""
import os

import pytest

BROKERS = {"embedded", "kombu"}
RESULTS = {"redis", "file", "celery-file"}


def _import_project_parts():
    """Import the transport and the file store now, keeping the suite's current app.

    Importing quop makes the project's own application, which Celery then
    takes as the current one: a shared task the suite calls afterwards (the
    worker's ping at start-up) would bind to it, and go to the project's
    default folders instead of the suite's worker.
    """
    from celery import _state

    current, default = _state.get_current_app(), _state.default_app
    import quop.broker  # noqa: F401
    import quop.results.backend  # noqa: F401
    _state._set_current_app(current)
    _state.set_default_app(default)


def pytest_configure(config):
    from celery.app import backends
    from kombu import transport

    broker, results = os.environ["QUOP_SUITE_BROKER"], os.environ["QUOP_SUITE_RESULTS"]
    if broker not in BROKERS or results not in RESULTS:
        raise ValueError(f"QUOP_SUITE_BROKER must be one of {sorted(BROKERS)} and QUOP_SUITE_RESULTS "
                         f"one of {sorted(RESULTS)}; got {broker!r} and {results!r}")
    if broker == "embedded" or results == "file":
        _import_project_parts()
    if broker == "embedded":
        transport.TRANSPORT_ALIASES["quop"] = "quop.broker:Transport"
        transport._transport_cache.pop("quop", None)
    if results == "file":
        # Read at each lookup (by_name), so every app of the run gets it.
        backends.BACKEND_ALIASES["file"] = "quop.results.backend:FileBackend"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    """A test whose body failed leaves connected no signal receiver it connected, as its own clean-up would.

    test_canvas.py's test_chord_header_id_duplicated_on_rabbitmq_msg_duplication
    connects a before_task_publish receiver that takes a second producer
    from the pool inside each publish, and fails before it disconnects it
    where Redis is not there (the file arms, the stock ones too). Left
    connected, it deadlocks Kombu's pool in test_pool_acquire_timeout::
    test_concurrent_apply_async_with_timeout: 20 threads hold the 10
    connections, each waiting for one more.
    """
    from celery import signals
    from celery.utils.dispatch import Signal

    before = {signal: {key for key, _ in signal.receivers}
              for signal in vars(signals).values() if isinstance(signal, Signal)}
    outcome = yield
    if outcome.excinfo is None:
        return
    for signal, keys in before.items():
        with signal.lock:
            signal.receivers[:] = [receiver for receiver in signal.receivers if receiver[0] in keys]
            signal.sender_receivers_cache.clear()


def pytest_report_header(config):
    return f"arm: {os.environ['QUOP_SUITE_BROKER']} broker, {os.environ['QUOP_SUITE_RESULTS']} results"
