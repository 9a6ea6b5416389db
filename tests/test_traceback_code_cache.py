"""The code-object cache behind traceback entries, and the native-line rule,
through the test-only runtime_probe extension.

Keys are source lines, or negated native lines when the C++ line is shown;
the cache keeps them sorted with no duplicates, and grows by 64 entries.
"""
import os
import sys

import pytest

from conftest import run_python
from lifecycle_helpers import key_comparing_once_with_an_error

BOUND = '''
import sys, types
import runtime_probe as probe
home = types.ModuleType("probe_home")
# As the module's execution sets it: frames on globals without it get a
# builtins dict of their own, which CPython 3.8 leaks if filling it fails.
home.__builtins__ = __builtins__
probe.bind(home)

def code_for(name):
    return compile("pass", name, "exec")

class Failure(Exception):
    pass

def entry_names(error):
    names, tb = [], error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "quop\\\\celery.py":
            names.append((tb.tb_lineno, tb.tb_frame.f_code.co_name))
        tb = tb.tb_next
    return names

def raise_with_entry(native_line, source_line):
    try:
        probe.raise_with_entry(Failure("step failed"), native_line, source_line)
    except Failure as error:
        return error
    raise AssertionError("nothing raised")
'''


def test_65_keys_grow_the_cache_once_and_stay_sorted():
    result = run_python(BOUND + """
import random
keys = [line for line in range(-40, 30) if line != 0][:65]
assert len(keys) == 65
random.Random(7).shuffle(keys)
codes = {key: code_for(f"key {key}") for key in keys}
shapes = []
for number, key in enumerate(keys, 1):
    probe.insert_code_location(key, codes[key])
    if number in (1, 64, 65):
        shapes.append(probe.code_locations()[:2])
count, capacity, stored = probe.code_locations()
found = {key: probe.find_code_location(key) for key in keys}
report({
    "shapes": shapes, "count": count, "capacity": capacity,
    "sorted": stored == sorted(keys),
    "negatives_first": [key < 0 for key in stored] == sorted((key < 0 for key in stored), reverse=True),
    "each_found": all(found[key] is codes[key] for key in keys),
    "missing": [repr(probe.find_code_location(key)) for key in (-41, 0, 30, 10**6, -10**6)],
})
""")
    outcome = result.result
    assert outcome["shapes"] == [[1, 64], [64, 64], [65, 128]]
    assert (outcome["count"], outcome["capacity"]) == (65, 128)
    assert outcome["sorted"] and outcome["negatives_first"] and outcome["each_found"]
    assert outcome["missing"] == ["None"] * 5


def test_key_zero_is_never_stored_and_the_cache_owns_its_codes():
    result = run_python(BOUND + """
probe.insert_code_location(0, code_for("zero"))
empty = probe.code_locations()
probe.insert_code_location(5, code_for("five"))   # our only reference goes away here
kept = probe.find_code_location(5)
held = sys.getrefcount(kept)
again = probe.find_code_location(5)
after_find = sys.getrefcount(kept)
del again
report({"empty": list(empty), "zero": repr(probe.find_code_location(0)),
        "kept": kept.co_filename, "find_adds_one": after_find - held,
        "released": sys.getrefcount(kept) == held})
""")
    assert result.result == {"empty": [0, 0, []], "zero": "None", "kept": "five",
                             "find_adds_one": 1, "released": True}


# (sorted keys, key, position): the place where key is or would go
BISECT_CASES = [
    ([], 5, 0),
    ([3], 3, 0),
    ([3], 1, 0),
    ([3], 9, 1),
    ([-8, -2], -5, 1),
    ([-8, -2], -9, 0),
    ([-8, -2], -1, 2),
    ([-8, -2, 1, 4], 1, 2),
    ([-8, -2, 1, 4], -8, 0),
    ([-8, -2, 1, 4], 4, 3),
    ([-8, -2, 1, 4], 2, 3),
    ([-8, -2, 1, 4], 0, 2),
    ([1, 3, 5, 7, 9], 6, 3),
    ([1, 3, 5, 7, 9], 2, 1),
    ([1, 3, 5, 7, 9], 9, 4),
    ([-2 ** 31, 2 ** 31 - 1], 0, 1),
]


def test_bisection_finds_the_place_of_a_key():
    # One child for the table and for every list of up to five keys drawn
    # from a small range, each probed with every key around it.
    result = run_python(BOUND + f"""
import bisect, itertools
cases = {BISECT_CASES!r}
table = [probe.bisect_code_locations(keys, key) for keys, key, _ in cases]
wrong = []
for size in range(6):
    for keys in itertools.combinations(range(-4, 5), size):
        for key in range(-5, 6):
            position = probe.bisect_code_locations(list(keys), key)
            if position != bisect.bisect_left(keys, key):
                wrong.append((keys, key, position))
report({{"table": table, "wrong": wrong[:10]}})
""")
    assert result.result["table"] == [position for _, _, position in BISECT_CASES]
    assert result.result["wrong"] == []


@pytest.mark.skipif(sys.version_info >= (3, 12) and os.environ.get("PYTHONMALLOC") == "malloc",
                    reason="the stable-ABI build's entries allocate a varying number of blocks "
                    "before the cache's under PYTHONMALLOC=malloc (make sanitize), so the walk "
                    "steps over the cache's allocation; the default allocator's run checks it")
def test_an_allocation_failure_in_the_cache_changes_nothing_and_the_entry_is_still_made():
    # Walks the failing allocation through add_traceback_entry: the failure
    # it reports stands every time, with the entry or, when a step of making
    # the entry failed, without; one where the entry is made with the cache
    # unchanged is the one where only the cache's own allocation failed.
    result = run_python(BOUND + """
import _testcapi

def attempts(source_line, stop_when):
    seen = []
    for n in range(200):
        before = probe.code_locations()
        _testcapi.set_nomemory(n, n + 1)
        try:
            error = raise_with_entry(0, source_line)
            raised = "Failure"
        except MemoryError as failure:
            error, raised = failure, "MemoryError"
        finally:
            _testcapi.remove_mem_hooks()
        after = probe.code_locations()
        seen.append({"raised": raised, "entries": entry_names(error),
                     "unchanged": after == before})
        if stop_when(after):
            return seen
    raise AssertionError("the cache never took the key")

# the first insertion allocates the array ...
first = attempts(3, lambda shape: shape[0] == 1)
# ... and the 65th grows it
for key in range(100, 163):
    probe.insert_code_location(key, code_for(str(key)))
growth = attempts(7, lambda shape: shape[0] == 65)
report({"first": first, "growth": growth, "final": probe.code_locations()[:2]})
""")
    outcome = result.result
    for walk in (outcome["first"], outcome["growth"]):
        # (once raising the failure itself no longer fails)
        raised = [attempt["raised"] for attempt in walk]
        reported = walk[raised.index("Failure"):]
        assert all(attempt["raised"] == "Failure" and len(attempt["entries"]) <= 1
                   for attempt in reported), walk
        assert any(not attempt["entries"] for attempt in reported), walk
        assert any(attempt["raised"] == "Failure" and attempt["unchanged"]
                   for attempt in walk), walk
    assert outcome["final"] == [65, 128]


def test_entries_are_cached_under_the_negated_native_line_only_when_shown():
    result = run_python(BOUND + """
runtime = sys.modules["native_runtime"]
first = raise_with_entry(120, 8)             # option absent: off, and now False
runtime.cline_in_traceback = True
shown = raise_with_entry(120, 8)
again = raise_with_entry(120, 8)
runtime.cline_in_traceback = False
plain = raise_with_entry(120, 8)
report({"names": [entry_names(e) for e in (first, shown, again, plain)],
        "keys": probe.code_locations()[2],
        "shown_cached": again.__traceback__.tb_next.tb_frame.f_code
                        is shown.__traceback__.tb_next.tb_frame.f_code,
        "plain_cached": plain.__traceback__.tb_next.tb_frame.f_code
                        is first.__traceback__.tb_next.tb_frame.f_code,
        "globals": first.__traceback__.tb_next.tb_frame.f_globals is vars(home)})
""")
    outcome = result.result
    plain = [[8, "init quop.celery"]]
    native = [[8, "init quop.celery (tests/probe/runtime_probe.cpp:120)"]]
    assert outcome["names"] == [plain, native, native, plain]
    assert outcome["keys"] == [-120, 8]
    assert outcome["shown_cached"] and outcome["plain_cached"] and outcome["globals"]


def test_before_the_runtime_module_is_set_the_native_line_is_kept():
    result = run_python(BOUND + """
runtime = sys.modules["native_runtime"]
probe.unbind_runtime_module()
shown = probe.native_line_for_traceback(77)
error = raise_with_entry(77, 1)
report({"shown": shown, "names": entry_names(error), "keys": probe.code_locations()[2],
        "untouched": "cline_in_traceback" not in vars(runtime)})
""")
    assert result.result == {"shown": 77,
                             "names": [[1, "init quop.celery (tests/probe/runtime_probe.cpp:77)"]],
                             "keys": [-77], "untouched": True}


# (value of cline_in_traceback, or None for absent; native line shown; value after)
NATIVE_LINE_CASES = [
    ("absent", None, 0, "False"),
    ("True", "True", 31, "True"),
    ("False", "False", 0, "False"),
    ("2", "2", 31, "2"),
    ("0", "0", 0, "0"),
    ("None", "None", 0, "None"),
    ("truth raises", "TruthRaises()", 0, "TruthRaises"),
]


@pytest.mark.parametrize("value, shown, after", [case[1:] for case in NATIVE_LINE_CASES],
                         ids=[case[0] for case in NATIVE_LINE_CASES])
def test_native_line_for_traceback_reads_the_option(value, shown, after):
    set_option = "" if value is None else f"runtime.cline_in_traceback = {value}"
    result = run_python(BOUND + f"""
class TruthRaises:
    def __bool__(self):
        raise ZeroDivisionError
    def __repr__(self):
        return "TruthRaises"
runtime = sys.modules["native_runtime"]
{set_option}
# the probe fails if an error is left pending
report({{"shown": probe.native_line_for_traceback(31),
        "after": repr(getattr(runtime, "cline_in_traceback", "<absent>"))}})
""")
    assert result.result == {"shown": shown, "after": after}


def test_an_option_lookup_that_raises_counts_as_absent_and_the_option_is_set():
    # A key with the option's hash whose first comparison raises: the lookup
    # fails. Its error, left pending, would make the store of the option fail.
    result = run_python(BOUND + key_comparing_once_with_an_error("cline_in_traceback") + """
runtime = sys.modules["native_runtime"]
# Puts the name in the interpreter's type-attribute cache, so that the store
# reaches the dictionary without first clearing the pending error by chance.
getattr(runtime, "cline_in_traceback", None)
vars(runtime)[CollidingKey()] = "hostile"
error = raise_with_entry(31, 5)
report({"names": entry_names(error), "raised": CollidingKey.raised,
        "context": repr(error.__context__),
        "after": repr(getattr(runtime, "cline_in_traceback", "<absent>"))})
""")
    assert result.result == {"names": [[5, "init quop.celery"]], "raised": 1,
                             "context": "None", "after": "False"}
