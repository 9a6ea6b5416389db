"""pytest plugin for the sanitized run: fails the test after which a
sanitizer report appeared, showing the report, so that each report names
the test whose processes wrote it.

Under pytest-xdist each worker's children report into a folder of the
worker's own, and the worker itself into files named after its process id,
so that a report is laid at the door of the tests that one worker ran.
"""
import os
import re
from pathlib import Path

import pytest

REPORTS = Path(os.environ["QUOP_SANITIZER_REPORTS"])
_LOG_PATH = re.compile(r"log_path=[^:]*")


def pytest_configure(config):
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if not worker:
        return
    folder = REPORTS / worker
    folder.mkdir(exist_ok=True)
    for variable, prefix in (("ASAN_OPTIONS", "asan"), ("UBSAN_OPTIONS", "ubsan")):
        options = os.environ.get(variable, "")
        if "log_path=" in options:
            os.environ[variable] = _LOG_PATH.sub(f"log_path={folder / prefix}", options)


def _reports():
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if not worker:
        return {path for path in REPORTS.rglob("*") if path.is_file()}
    own = {path for path in REPORTS.glob(f"*.{os.getpid()}") if path.is_file()}
    return own | {path for path in (REPORTS / worker).iterdir() if path.is_file()}


@pytest.fixture(autouse=True)
def no_sanitizer_report():
    before = _reports()
    yield
    written = sorted(_reports() - before)
    if written:
        pytest.fail("sanitizer reports:\n" + "\n".join(path.read_text() for path in written),
                    pytrace=False)
