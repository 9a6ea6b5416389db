"""pytest plugin for the sanitized run: fails the test after which a
sanitizer report appeared, showing the report, so that each report names
the test whose processes wrote it."""
import os
from pathlib import Path

import pytest

REPORTS = Path(os.environ["QUOP_SANITIZER_REPORTS"])


@pytest.fixture(autouse=True)
def no_sanitizer_report():
    before = set(REPORTS.iterdir())
    yield
    written = sorted(set(REPORTS.iterdir()) - before)
    if written:
        pytest.fail("sanitizer reports:\n" + "\n".join(path.read_text() for path in written),
                    pytrace=False)
