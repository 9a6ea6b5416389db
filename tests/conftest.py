"""Shared test harness.

The module's state is process-wide and a successful import cannot be undone,
so every import under test runs in a fresh interpreter: `run_python` runs a
snippet there with a fixture folder first on the path and reads back what
the snippet passed to `report(...)` as JSON.
"""
import json
import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
FIXTURES = Path(__file__).resolve().parent / "fixtures"
PROBE_DIR = Path(__file__).resolve().parent / "probe"
PYTHON_VERSION = "%d.%d" % sys.version_info[:2]

_REPORT_MARK = "@@report@@"
_PRELUDE = f"""
import json as _json, sys as _sys
def report(value):
    _sys.stdout.write({_REPORT_MARK!r} + _json.dumps(value) + "\\n")
    _sys.stdout.flush()
"""


class Run:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        reports = [line[len(_REPORT_MARK):] for line in completed.stdout.splitlines()
                   if line.startswith(_REPORT_MARK)]
        self.reports = [json.loads(r) for r in reports]

    @property
    def result(self):
        assert self.reports, f"nothing reported\nstdout:\n{self.stdout}\nstderr:\n{self.stderr}"
        return self.reports[-1]


def python_env(fixture="recording_celery", env=None, extra_path=()):
    environment = dict(os.environ)
    for name in ("DJANGO_SETTINGS_MODULE", "STANDIN_CELERY_FAIL", "PYTHONWARNINGS"):
        environment.pop(name, None)
    path = [str(p) for p in extra_path]
    if fixture:
        path.append(str(FIXTURES / fixture))
    path += [str(ROOT), str(PROBE_DIR)]
    environment["PYTHONPATH"] = os.pathsep.join(path)
    environment.update(env or {})
    return environment


def run_python(code, fixture="recording_celery", env=None, args=(), extra_path=(),
               timeout=120, check=True, wrapper=()):
    """Runs code in a fresh interpreter; check=True demands exit status 0.

    wrapper is a command line that runs the interpreter, valgrind's for one.
    """
    completed = subprocess.run(
        [*wrapper, sys.executable, *args, "-c", _PRELUDE + textwrap.dedent(code)],
        cwd=str(ROOT), env=python_env(fixture, env, extra_path),
        capture_output=True, text=True, timeout=timeout)
    run = Run(completed)
    if check:
        assert run.returncode == 0, f"exit {run.returncode}\nstdout:\n{run.stdout}\nstderr:\n{run.stderr}"
    return run


@pytest.fixture(scope="session")
def extension_path():
    # Modules built for other versions may lie beside it: take this interpreter's.
    path = ROOT / "quop" / ("celery" + sysconfig.get_config_var("EXT_SUFFIX"))
    assert path.exists(), f"{path.name} is not built: run make build PYTHON={PYTHON_VERSION}"
    return path


# Figures a test wants shown at the end of the run (how much a sweep covered,
# say), whether or not it passed.
RUN_NOTES = []


def pytest_terminal_summary(terminalreporter):
    if RUN_NOTES:
        terminalreporter.section("figures")
        for note in RUN_NOTES:
            terminalreporter.write_line(note)
