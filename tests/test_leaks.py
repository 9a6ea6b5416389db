"""Failed imports can be retried for ever without growing the process.

A failed execution drops the live module, so one interpreter can fail the
import thousands of times; each retry refills the module's process-wide
record, which must release what the previous execution left there.
"""
import sys

import pytest

from conftest import run_python

IMPORTS = 3000
WARM_UP = 200
# One-off allocations after the warm-up (an interpreter-wide dictionary
# resized, a free list refilled) come to a few dozen blocks whatever the
# count of imports; keeping even one object per import would add IMPORTS.
# From 3.10 the interpreter's own can come to a few hundred (218 on 3.10 in
# the first run after a fresh clone; 600 on 3.12 with each object a block of
# its own, under the sanitizer), still far below that.
BLOCK_TOLERANCE = 200 if sys.version_info < (3, 10) else 1000

CHILD = r'''
import builtins, gc, importlib.util, os, sys, tracemalloc
import celery

spec = importlib.util.spec_from_file_location("quop.celery", path)

def failed_import():
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    except celery.StandInFailure:
        pass
    else:
        raise AssertionError("the import succeeded")
    # The failed execution removed the module table entry it added.
    assert "quop.celery" not in sys.modules
    del celery.calls[:]

def measure():
    gc.collect()
    held = {"os": os, "Celery": celery.Celery, "celery": celery, "builtins": builtins,
            "native_runtime": sys.modules["native_runtime"]}
    return {"refcounts": {name: sys.getrefcount(value) for name, value in held.items()},
            "blocks": len(tracemalloc.take_snapshot().traces),
            "bytes": tracemalloc.get_traced_memory()[0]}

# Traced from the start, so that blocks allocated in the warm-up and freed
# later count as the frees they are.
tracemalloc.start()
for _ in range(warm_up):
    failed_import()
for _ in range(imports):
    failed_import()
# One-off allocations land in the first round; what a second round of the
# same length adds is what each import keeps.
before = measure()
for _ in range(imports):
    failed_import()
report({"before": before, "after": measure()})
# Stopped before exit: CPython 3.12 leaves the traces of a running tracemalloc
# allocated, which the sanitized run would count against the test.
tracemalloc.stop()
'''


@pytest.mark.parametrize("failing_step", ["init", "autodiscover_tasks"],
                         ids=["constructor raising", "autodiscover_tasks raising"])
def test_thousands_of_failed_imports_grow_nothing(extension_path, failing_step):
    preamble = f"path = {str(extension_path)!r}\nwarm_up = {WARM_UP}\nimports = {IMPORTS}\n"
    result = run_python(preamble + CHILD, env={"STANDIN_CELERY_FAIL": failing_step}).result
    before, after = result["before"], result["after"]
    figures = (f"{IMPORTS} failed imports: {after['blocks'] - before['blocks']:+d} blocks, "
               f"{after['bytes'] - before['bytes']:+d} bytes")
    assert after["refcounts"] == before["refcounts"], figures
    assert after["blocks"] - before["blocks"] < BLOCK_TOLERANCE, figures


REIMPORTS = 20000

REIMPORT_CHILD = r'''
import importlib, sys, tracemalloc
import quop.celery as live

def reimport():
    del sys.modules["quop.celery"]
    assert importlib.import_module("quop.celery") is live

tracemalloc.start()
for _ in range(warm_up):
    reimport()
def blocks():
    """Blocks held, and of those the empty ones: the state blocks the
    interpreter makes at each re-creation."""
    traces = tracemalloc.take_snapshot().traces
    return [len(traces), sum(1 for trace in traces if trace.size == 0)]
before = blocks()
for _ in range(imports):
    reimport()
after = blocks()
report({"blocks": after[0] - before[0], "state blocks": after[1] - before[1]})
tracemalloc.stop()  # as above
'''


def test_re_imports_of_the_live_module_grow_nothing():
    # Each one creates and executes again, and gets the live module back.
    preamble = f"warm_up = {WARM_UP}\nimports = {REIMPORTS}\n"
    result = run_python(preamble + REIMPORT_CHILD).result
    state_blocks, others = result["state blocks"], result["blocks"] - result["state blocks"]
    assert others < BLOCK_TOLERANCE, f"{REIMPORTS} re-imports: {others:+d} blocks"
    # The one in use: each one the interpreter forgot was released.
    assert state_blocks <= 1, f"{REIMPORTS} re-imports: {state_blocks:+d} state blocks"
