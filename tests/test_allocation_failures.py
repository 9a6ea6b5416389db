"""Allocation failures anywhere in one creation and execution of the module.

Point n fails exactly the n-th allocation after the window opens (one
failure), or every allocation from the n-th on (a shortage, where what the
module does to recover must not need memory either), and the
window holds only the module's create and exec slots, called through ctypes
with the stand-in celery imported and the spec made beforehand. Each point
runs in its own interpreter, so that a crash is a failure naming n rather
than a lost run. A run must either raise (MemoryError, or ctypes' own error
when the failure hits ctypes converting the arguments before the module is
reached) or leave a module configured in full; either way the import
machinery then gives a configured app in the same process. A body that fails
by itself (autodiscover_tasks refused) keeps its own exception, with its
entry or, when the shortage meets the entry's making, without.
"""
import functools

import pytest

import conftest
from allocation_sweep import final_run_start, sweep, sweep_through
from conftest import run_python
from lifecycle_helpers import with_slot_calls


CHILD = r'''
import builtins, importlib, importlib.util, os, sys
import _testcapi
import celery  # the stand-in: imported before the window opens
# PATH SETUP

def create_and_execute(spec):
    module = create(spec)
    execute(module)
    return module

def new_spec():
    return importlib.util.spec_from_file_location("quop.celery", EXTENSION)

def forget_failed_import():
    # What the import machinery does after a failed execution.
    sys.modules.pop("quop.celery", None)
    del celery.calls[:]

ROUTES = {"unzip": {"queue": "quop"}, "delete_path": {"queue": "quop"},
          "download": {"queue": "quop"}}
CALLS = [("init", ("quop",), {"task_routes": ROUTES}),
         ("config_from_object", ("django.conf:settings",), {"namespace": "CELERY"}),
         ("autodiscover_tasks", (), {})]

def unconfigured(module):
    """What keeps module from being a quop.celery configured in full."""
    namespace = vars(module)
    app = namespace.get("app")
    checks = {
        "the three calls": celery.calls == CALLS,
        "os": namespace.get("os") is os,
        "Celery": namespace.get("Celery") is celery.Celery,
        "app": isinstance(app, celery.Celery) and app.main == "quop",
        "__test__": namespace.get("__test__") == {},
        "__builtins__": namespace.get("__builtins__") is builtins,
        "sys.modules": sys.modules.get("quop.celery") is module,
        "DJANGO_SETTINGS_MODULE": os.environ.get("DJANGO_SETTINGS_MODULE") == "quop.settings",
    }
    return [name for name, ok in checks.items() if not ok]

if retry:
    # A failed import first, late in the body: every field of the module's
    # record then holds something the next execution replaces.
    discover = celery.Celery.autodiscover_tasks
    def refuse(self):
        raise celery.StandInFailure("autodiscover_tasks")
    celery.Celery.autodiscover_tasks = refuse
    try:
        create_and_execute(new_spec())
    except celery.StandInFailure:
        pass
    else:
        raise AssertionError("the first import did not fail")
    celery.Celery.autodiscover_tasks = discover
    forget_failed_import()

spec = new_spec()
module = error = None
celery._fail_at = "autodiscover_tasks" if body_fails else ""
_testcapi.set_nomemory(point, point + 1 if one_failure else 0)
try:
    module = create_and_execute(spec)
except BaseException as raised:
    error = raised
finally:
    _testcapi.remove_mem_hooks()
celery._fail_at = ""

def lost_by_the_interpreter(error):
    """From 3.11 the interpreter's own Python code can lose an allocation
    failure and raise SystemError in its place: os.environ.setdefault does
    so run on its own. The error then comes from the interpreter's frames
    that the body called, never from the module's own entry."""
    if sys.version_info < (3, 11) or type(error) is not SystemError:
        return False
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code.co_filename != "quop\\celery.py" and (
        str(error) == "error return without exception set"
        or str(error).endswith(" returned NULL without setting an exception"))

def entry_lines(error):
    lines, tb = [], error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "quop\\celery.py":
            lines.append(tb.tb_lineno)
        tb = tb.tb_next
    return lines

if error is None:
    outcome = {"raised": None, "unconfigured": unconfigured(module),
               "same on import": importlib.import_module("quop.celery") is module}
else:
    own_failure = body_fails and type(error) is celery.StandInFailure
    outcome = {"raised": type(error).__name__, "message": str(error)[:300],
               "entries": entry_lines(error),
               "expected": isinstance(error, (MemoryError, _ctypes.ArgumentError))
                           or lost_by_the_interpreter(error)
                           or own_failure and entry_lines(error) in ([], [19])}
    forget_failed_import()
    outcome["clean import unconfigured"] = unconfigured(importlib.import_module("quop.celery"))
report(outcome)
'''


def run_point(extension_path, kind, path, one_failure, point):
    retry, body_fails = KINDS[kind]
    code = with_slot_calls(extension_path,
                           f"retry, body_fails, one_failure, point = "
                           f"{retry!r}, {body_fails!r}, {one_failure!r}, {point}\n"
                           + CHILD.replace("# PATH SETUP\n", PATHS[path][0] + "\n"))
    run = run_python(code, args=("-X", "faulthandler"), check=False)
    if run.returncode != 0 or len(run.reports) != 1:
        return {"crashed": run.returncode, "stderr": run.stderr[-2000:]}
    return run.result


def faults(outcomes):
    """Each point whose run shows a fault, with what went wrong."""
    found = []
    for point, outcome in enumerate(outcomes):
        if "crashed" in outcome:
            code = outcome["crashed"]
            how = f"was killed by signal {-code}" if code < 0 else f"exited with {code}"
            found.append(f"point {point}: the child {how}\n{outcome['stderr']}")
        elif outcome["raised"] is None:
            if outcome["unconfigured"] or not outcome["same on import"]:
                found.append(f"point {point}: succeeded half-configured: {outcome}")
        elif not outcome["expected"]:
            found.append(f"point {point}: raised {outcome['raised']}: {outcome['message']}")
        elif outcome["clean import unconfigured"]:
            found.append(f"point {point}: the import afterwards left "
                         f"{outcome['clean import unconfigured']} unconfigured")
    return found


# In a shortage a point succeeds only when the import needs fewer
# allocations than it, and so does every later one: a short run of
# successes ends that sweep, and its start bounds the allocations a clean
# import makes. A single failure past that bound meets no allocation (or one
# that is absorbed, as the shortage showed), so the one-failure sweep ends a
# margin past it rather than after a long run of successes.
SHORTAGE_SUCCESS_RUN = 10
ONE_FAILURE_MARGIN = 20


# How the import in the window comes about: (a failed import first, the
# body failing by itself). A body that fails
# makes its traceback entry while the shortage lasts: the stable-ABI build
# once compiled code for it there, which crashes the compilers of 3.12 and
# 3.13; a single failure leaves every other allocation of an entry to succeed.
KINDS = {"cold import": (False, False), "retry after a failed import": (True, False),
         "failing body": (False, True)}

# The stable-ABI build's ways to make an entry, each forced before the
# window (code run first in the child, the entries of a body that fails by
# itself): with the module's one-line table; with the template's own table
# (what CPython 3.14 and later take), forced by a template too long for the
# module's table; with no template, no entry; and with importlib's module
# removed. They differ only where
# an entry is made while allocations fail: a single failure leaves the rest
# of a cold import's entry to be made, a shortage meets a failing body's.
LONG_GENERATOR = "def long(a):\n    yield " + " + ".join(["a"] * 300)
PATHS = {
    "module's line table": ("", [19]),
    "template's own table": (
        f"import codecs\nexec({LONG_GENERATOR!r}, vars(codecs))\ncodecs.iterencode = codecs.long",
        [19]),
    "no template": ("import codecs\ndel codecs.iterencode", []),
    # what the module needs not: it once compiled its template then, and
    # crashed where the first execution failed before builtins were set
    "importlib gone": ("del sys.modules['_frozen_importlib']", [19]),
}
SWEEPS = [(kind, "module's line table", modes) for kind, modes in [
    ("cold import", ("shortage", "one failure")),
    ("retry after a failed import", ("shortage", "one failure")),
    ("failing body", ("shortage",))]]
if conftest.STABLE_ABI:
    SWEEPS += [("cold import", "template's own table", ("one failure",)),
               ("cold import", "importlib gone", ("one failure",)),
               ("failing body", "template's own table", ("shortage",)),
               ("failing body", "no template", ("shortage",))]


def as_with_plenty_of_memory(kind, path):
    if KINDS[kind][1]:
        entries = PATHS[path][1]
        return lambda o: o.get("raised") == "StandInFailure" and o["entries"] == entries
    return lambda o: "crashed" not in o and o["raised"] is None


def check_sweep(mode, kind, path, outcomes, succeeded, success_run):
    failing = [o for o in outcomes if "crashed" not in o and not succeeded(o)]
    found = faults(outcomes)
    conftest.RUN_NOTES.append(
        f"allocation-failure sweep, {mode}, {kind}, {path}: {len(outcomes)} points, "
        f"{len(failing)} raised, {sum('crashed' in o for o in outcomes)} crashed, "
        f"{len(found)} faults")
    assert not found, f"{mode}: {len(found)} faulty points of {len(outcomes)}:\n" + "\n".join(
        found[:5])
    # The window really held the module's allocations: most points before
    # the final run of successes failed.
    assert len(failing) > (len(outcomes) - success_run) // 2
    assert final_run_start(outcomes, succeeded) <= len(outcomes) - success_run


@functools.lru_cache(maxsize=None)
def shortage_sweep(extension_path, kind, path):
    succeeded = as_with_plenty_of_memory(kind, path)
    return sweep(lambda point: run_point(extension_path, kind, path, False, point),
                 success_run=SHORTAGE_SUCCESS_RUN, succeeded=succeeded)


@pytest.mark.parametrize("kind, path, modes", SWEEPS,
                         ids=[f"{kind}-{path}-{'+'.join(modes)}" for kind, path, modes in SWEEPS])
def test_every_allocation_failure_raises_or_configures_fully(extension_path, kind, path, modes):
    succeeded = as_with_plenty_of_memory(kind, path)
    if "shortage" in modes:
        check_sweep("shortage", kind, path, shortage_sweep(extension_path, kind, path),
                    succeeded, SHORTAGE_SUCCESS_RUN)
    if "one failure" in modes:
        # Bounded by the shortage of the module's own path, which makes the
        # same allocations until the entry.
        bound = shortage_sweep(extension_path, kind, "module's line table")
        last_point = final_run_start(bound, succeeded) + ONE_FAILURE_MARGIN
        one_failure = sweep_through(
            lambda point: run_point(extension_path, kind, path, True, point), last_point)
        check_sweep("one failure", kind, path, one_failure, succeeded, ONE_FAILURE_MARGIN)
