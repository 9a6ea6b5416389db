"""Traceback entries when an allocation fails somewhere in the import.

Each point n fails exactly the n-th allocation after module creation starts,
in a fresh interpreter, for a cold import and for a retry after a failed one.
Whatever step fails, the import fails cleanly with at most one entry; before
the shared runtime module is set the entry keeps its C++ line and leaves
cline_in_traceback alone, afterwards the option is read and set to False.
"""
import re

import pytest

from allocation_sweep import sweep
from conftest import run_python

CHILD = r'''
import importlib.util, sys, _testcapi
import os, celery
spec = importlib.util.spec_from_file_location("quop.celery", {path!r})
if {retry!r}:
    celery._fail_at = "init"
    try:
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    except celery.StandInFailure:
        pass
    celery._fail_at = ""
error = None
_testcapi.set_nomemory({n}, {n} + 1)
try:
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
except BaseException as failure:
    error = failure
finally:
    _testcapi.remove_mem_hooks()
entries, tb = [], error.__traceback__ if error else None
while tb is not None:
    if tb.tb_frame.f_code.co_filename == "quop\\celery.py":
        entries.append([tb.tb_lineno, tb.tb_frame.f_code.co_name])
    tb = tb.tb_next
runtime = sys.modules.get("native_runtime")
report({{
    "raised": type(error).__name__ if error else None,
    "entries": entries,
    "option": "<no native_runtime>" if runtime is None
              else repr(vars(runtime).get("cline_in_traceback", "<unset>")),
}})
'''

NATIVE_NAME = re.compile(r"init quop\.celery \(quop/celery\.cpp:[1-9][0-9]*\)\Z")
BODY_LINES = {3, 4, 6, 8, 10, 11, 12, 13, 17, 19}


def run_point(extension_path, retry, n):
    run = run_python(CHILD.format(path=str(extension_path), retry=retry, n=n), check=False)
    assert run.returncode == 0 and run.reports, (
        f"the import under an allocation failure at {n} ended badly: exit {run.returncode}\n"
        f"{run.stderr[-3000:]}")
    return run.result


@pytest.mark.parametrize("retry", [False, True], ids=["cold import", "retry after a failure"])
def test_every_failing_allocation_gives_at_most_one_entry(extension_path, retry):
    outcomes = sweep(lambda n: run_point(extension_path, retry, n))
    with_entry = [o for o in outcomes if o["entries"]]
    assert all(len(o["entries"]) == 1 for o in with_entry)

    native = [o for o in with_entry if NATIVE_NAME.match(o["entries"][0][1])]
    plain = [o for o in with_entry if o["entries"][0][1] == "init quop.celery"]
    assert len(native) + len(plain) == len(with_entry)

    # With native_runtime in place the option decides, and it was absent.
    assert all(o["option"] == "False" for o in plain)
    lines = {o["entries"][0][0] for o in plain}
    assert lines <= BODY_LINES | {1}
    assert lines >= {1, 4, 6, 8, 17, 19}

    # Only a set-up step before native_runtime is set keeps the C++ line, and
    # such a failure leaves the option as it was: never set on a cold import,
    # False from the first failure on a retry.
    assert native, "no failure before native_runtime was set gave an entry"
    assert all(o["entries"][0][0] == 1 for o in native)
    untouched = ("False",) if retry else ("<no native_runtime>", repr("<unset>"))
    assert all(o["option"] in untouched for o in native)
