"""A pytest plugin for Celery's own integration suite: the broker and the result store of one arm.

Loaded with -p arm (this folder on the path) by run.py, which sets
TEST_BROKER and TEST_BACKEND (the suite's own variables) and the folders.
QUOP_SUITE_BROKER is "embedded" (the project's transport, quop.broker, at
quop://) or "kombu" (Kombu's own filesystem://); QUOP_SUITE_RESULTS is
"redis", "file" (the project's file store, quop.results) or "celery-file"
(Celery's own FilesystemBackend at the same file:// URL).
"""
import os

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


def pytest_report_header(config):
    return f"arm: {os.environ['QUOP_SUITE_BROKER']} broker, {os.environ['QUOP_SUITE_RESULTS']} results"
