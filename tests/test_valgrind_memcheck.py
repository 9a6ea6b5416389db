"""The module under valgrind's memcheck: a successful import, each statement
failing in turn, and a run of allocation failures with their retries.

Every child runs the interpreter under memcheck with PYTHONMALLOC=malloc, so
that each object is a block of its own that memcheck follows, and fails on
any memory error or definitely lost block. These tests run with
`make valgrind`, which sets QUOP_VALGRIND=1; the rest of the time they are
skipped.
"""
import os
import shutil
import sys
from pathlib import Path

import pytest

from conftest import run_python
from lifecycle_helpers import with_slot_calls

pytestmark = pytest.mark.skipif(os.environ.get("QUOP_VALGRIND") != "1",
                                reason="memcheck runs with make valgrind")

MEMCHECK = ["--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
            "--errors-for-leak-kinds=definite", "--error-exitcode=99", "--num-callers=40"]
if sys.version_info >= (3, 12):
    MEMCHECK.append("--suppressions=" + str(Path(__file__).with_name("valgrind-interned.supp")))

IMPORT = r'''
import sys, traceback
SETUP
try:
    import quop.celery
except BaseException as error:
    report({"raised": type(error).__name__,
            # Without the source lines, which need the os module a case removed.
            "lines": [entry.lineno for entry in traceback.StackSummary.extract(
                          traceback.walk_tb(error.__traceback__), lookup_lines=False)
                      if entry.filename == "quop\\celery.py"]})
else:
    report({"raised": None, "app": type(quop.celery.app).__name__})
'''

# name: (fixture, environment, what the child does first, expected outcome)
STATEMENTS = {
    "a successful import": (
        "recording_celery", {}, "", {"raised": None, "app": "Celery"}),
    "line 3, import os": (
        "recording_celery", {}, "sys.modules['os'] = None",
        {"raised": "ModuleNotFoundError", "lines": [3]}),
    "line 4, celery failing to import": (
        "celery_failing_import", {}, "", {"raised": "BrokenPackage", "lines": [4]}),
    "line 4, celery without Celery": (
        "celery_without_class", {}, "", {"raised": "ImportError", "lines": [4]}),
    "line 6, a raising setdefault": (
        "celery_replacing_os", {"STANDIN_OS": "failing_setdefault"}, "",
        {"raised": "SetdefaultFailure", "lines": [6]}),
    "line 6, os gone": (
        "celery_replacing_os", {"STANDIN_OS": "deleted"}, "",
        {"raised": "NameError", "lines": [6]}),
    # The stable-ABI build's entry with the template's own line table (what
    # CPython 3.14 and later take), and with none.
    "line 4, the template's own line table": (
        "celery_without_class", {},
        "import codecs\nexec('def long(a):\\n    yield ' + ' + '.join(['a'] * 300), vars(codecs))\n"
        "codecs.iterencode = codecs.long",
        {"raised": "ImportError", "lines": [4]}),
    "line 4, no template": (
        "celery_without_class", {}, "import codecs\ndel codecs.iterencode",
        {"raised": "ImportError", "lines": [] if sys.version_info >= (3, 12) else [4]}),
    "line 8, a raising constructor": (
        "recording_celery", {"STANDIN_CELERY_FAIL": "init"}, "",
        {"raised": "StandInFailure", "lines": [8]}),
    "line 17, a raising config_from_object": (
        "recording_celery", {"STANDIN_CELERY_FAIL": "config_from_object"}, "",
        {"raised": "StandInFailure", "lines": [17]}),
    "line 19, a raising autodiscover_tasks": (
        "recording_celery", {"STANDIN_CELERY_FAIL": "autodiscover_tasks"}, "",
        {"raised": "StandInFailure", "lines": [19]}),
}

# Fails each allocation of creation and execution in turn, in one process,
# retrying after each failure, until an import succeeds: the failure paths of
# the set-up steps and the retries that refill the module's record.
ALLOCATION_FAILURES = r'''
import importlib.util, sys, _testcapi
import celery
spec = importlib.util.spec_from_file_location("quop.celery", EXTENSION)
failures = []
# From 3.11 the interpreter's own code can lose an allocation failure and
# raise SystemError instead (the allocation-failure sweep tells it apart).
expected = (MemoryError, _ctypes.ArgumentError) + ((SystemError,) if sys.version_info >= (3, 11) else ())
for point in range(1000):
    _testcapi.set_nomemory(point, point + 1)
    try:
        execute(create(spec))
    except expected as error:
        failures.append(type(error).__name__)
        sys.modules.pop("quop.celery", None)
        del celery.calls[:]
        continue
    finally:
        _testcapi.remove_mem_hooks()
    break
report({"failures": len(failures), "calls": [call[0] for call in celery.calls]})
'''


def memcheck(code, fixture="recording_celery", env=None):
    valgrind = shutil.which("valgrind")
    if not valgrind:
        pytest.fail("valgrind is not installed (Debian: apt-get install valgrind)")
    run = run_python(code, fixture, {"PYTHONMALLOC": "malloc", **(env or {})},
                     wrapper=(valgrind, *MEMCHECK), timeout=600, check=False)
    # Exit 99 is memcheck's: an error, or a definitely lost block.
    assert run.returncode == 0 and len(run.reports) == 1, (
        f"exit {run.returncode} under memcheck\n{run.stderr[-20000:]}")
    return run.result


@pytest.mark.parametrize("name", STATEMENTS)
def test_memcheck_finds_nothing_in_an_import(name):
    fixture, env, setup, expected = STATEMENTS[name]
    assert memcheck(IMPORT.replace("SETUP", setup), fixture, env) == expected


def test_memcheck_finds_nothing_through_allocation_failures_and_retries(extension_path):
    outcome = memcheck(with_slot_calls(extension_path, ALLOCATION_FAILURES))
    assert outcome["failures"] > 10
    assert outcome["calls"] == ["init", "config_from_object", "autodiscover_tasks"]


def test_memcheck_finds_nothing_in_re_imports_of_the_live_module():
    # Each re-import makes the interpreter forget a state block, which the
    # module releases: a leak or a wrong release is memcheck's to see.
    outcome = memcheck("""
import importlib, sys
import quop.celery as live
for _ in range(50):
    del sys.modules["quop.celery"]
    assert importlib.import_module("quop.celery") is live
report("same module")
""")
    assert outcome == "same module"
