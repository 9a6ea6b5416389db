"""Shared test harness.

The module's state is process-wide and a successful import cannot be undone,
so every import under test runs in a fresh interpreter: `run_python` runs a
snippet there with a fixture folder first on the path and reads back what
the snippet passed to `report(...)` as JSON.
"""
import importlib.machinery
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
# From 3.12 the module is the one built against the stable ABI of 3.12.
STABLE_ABI = sys.version_info >= (3, 12)
MODULE_SUFFIX = ".abi3.so" if STABLE_ABI else sysconfig.get_config_var("EXT_SUFFIX")
# The tags of this interpreter's wheel: python and ABI.
WHEEL_TAGS = ["cp312", "abi3"] if STABLE_ABI else ["cp%d%d" % sys.version_info[:2]] * 2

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


def built_module_path(folder, name):
    """The file this interpreter imports for the extension folder/name, or None.

    Modules built for other versions may lie beside it; from 3.12 it is the
    stable-ABI one (name.abi3.so), which the import system finds after any
    of the interpreter's own suffix.
    """
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = folder / (name + suffix)
        if path.exists():
            return path
    return None


@pytest.fixture(scope="session")
def extension_path():
    path = built_module_path(ROOT / "quop", "celery")
    assert path, f"quop.celery is not built: run make build PYTHON={PYTHON_VERSION}"
    return path


# Figures a test wants shown at the end of the run (how much a sweep covered,
# say), whether or not it passed.
RUN_NOTES = []


def pytest_sessionfinish(session):
    # A pytest-xdist worker hands its notes to the controller, which shows them.
    workeroutput = getattr(session.config, "workeroutput", None)
    if workeroutput is not None:
        workeroutput["run_notes"] = list(RUN_NOTES)


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    RUN_NOTES.extend(getattr(node, "workeroutput", {}).get("run_notes", ()))


def pytest_terminal_summary(terminalreporter):
    if RUN_NOTES:
        terminalreporter.section("figures")
        for note in RUN_NOTES:
            terminalreporter.write_line(note)


# Fixtures that start a real server or a browser: their tests are marked
# "servers", which CI runs on the newest interpreter of each pin range only.
SERVER_FIXTURES = {"redis_url", "rabbitmq", "rabbitmq_cluster", "browser"}

# The tests of the native module and its build, marked "module": what each
# interpreter version can change. The rest test the Django project, its
# workers and tasks, on Celery and Django, whose pins change by range.
MODULE_TEST_FILES = {
    "test_allocation_failures.py", "test_configuration_body.py", "test_leaks.py",
    "test_lifecycle_build.py", "test_lifecycle_constants.py", "test_lifecycle_creation.py",
    "test_lifecycle_embedding.py", "test_lifecycle_execution.py", "test_runtime_calls.py",
    "test_runtime_names.py", "test_stub_and_wheel.py", "test_traceback_allocation_failures.py",
    "test_traceback_code_cache.py", "test_traceback_entries.py", "test_valgrind_memcheck.py",
}


def pytest_collection_modifyitems(items):
    for item in items:
        if SERVER_FIXTURES.intersection(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.servers)
        if item.path.name in MODULE_TEST_FILES:
            item.add_marker(pytest.mark.module)
