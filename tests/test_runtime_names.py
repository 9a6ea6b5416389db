"""Global lookups with their per-site caches, builtins, attributes and imports,
reached through the probe."""
import sys

import pytest

from conftest import run_python

# Up to 3.11 each site keeps what it found under the dictionary's version
# tag; from 3.12 the tag is deprecated and every lookup reads the dictionary.
SITES_CACHE = sys.version_info < (3, 12)
from probe_snippets import BOUND_PROBE

LOOKUPS = BOUND_PROBE + """
def look(name, site):
    outcome = attempt(lambda: probe.get_module_global(name, site))
    value = outcome.get("value")
    if callable(value) and value is getattr(builtins, name, None):
        outcome["value"] = "builtins." + name
    return outcome
"""

# Each script changes the bound module between lookups and records what the
# lookups return; no lookup may see a value the dictionary no longer holds.
STALE_CACHE_SCRIPTS = {
    "global replaced between two sites": ("""
g["x"] = "first"
seen.append(look("x", 0))
g["x"] = "second"
seen.append(look("x", 1))
seen.append(look("x", 0))
""", [{"value": "first"}, {"value": "second"}, {"value": "second"}]),
    "global removed between two sites": ("""
g["x"] = "present"
seen.append(look("x", 0))
del g["x"]
seen.append(look("x", 1))
seen.append(look("x", 0))
""", [{"value": "present"},
      {"error": "NameError", "message": "name 'x' is not defined"},
      {"error": "NameError", "message": "name 'x' is not defined"}]),
    "global replaced at one site": ("""
g["x"] = "first"
seen.append(look("x", 0))
seen.append(look("x", 0))
g["x"] = "second"
seen.append(look("x", 0))
""", [{"value": "first"}, {"value": "first"}, {"value": "second"}]),
    "absent global added later": ("""
seen.append(look("x", 0))
seen.append(look("x", 0))
g["x"] = "late"
seen.append(look("x", 0))
""", [{"error": "NameError", "message": "name 'x' is not defined"},
      {"error": "NameError", "message": "name 'x' is not defined"},
      {"value": "late"}]),
    "builtin found when the module lacks the name": ("""
seen.append(look("len", 0))
""", [{"value": "builtins.len"}]),
    "module global shadows a builtin, then is removed": ("""
g["len"] = "the module's len"
seen.append(look("len", 0))
del g["len"]
seen.append(look("len", 0))
g["len"] = "the module's len again"
seen.append(look("len", 1))
""", [{"value": "the module's len"}, {"value": "builtins.len"},
      {"value": "the module's len again"}]),
    # The module dictionary does not change, so only a cache that kept a
    # builtin's value would miss these.
    "builtin changed while the module is unchanged": ("""
builtins.probe_only = "one"
seen.append(look("probe_only", 0))
builtins.probe_only = "two"
seen.append(look("probe_only", 0))
del builtins.probe_only
seen.append(look("probe_only", 0))
""", [{"value": "one"}, {"value": "two"},
      {"error": "NameError", "message": "name 'probe_only' is not defined"}]),
    "same name, another object after a rebind with an equal value": ("""
g["x"] = [1]
first = probe.get_module_global("x", 0)
g["x"] = [1]
seen.append({"value": probe.get_module_global("x", 0) is g["x"] and first is not g["x"]})
""", [{"value": True}]),
}


@pytest.mark.parametrize("script, expected", STALE_CACHE_SCRIPTS.values(),
                         ids=list(STALE_CACHE_SCRIPTS))
def test_global_lookups_never_serve_a_stale_value(script, expected):
    run = run_python(LOOKUPS + "seen = []\n" + script + "report(seen)\n")
    assert run.result == expected


def test_a_site_caches_what_it_found_under_the_dictionarys_version():
    run = run_python(LOOKUPS + """
value = object()
g["x"] = value
probe.get_module_global("x", 0)
version, cached, current = probe.lookup_site(0)
attempt(lambda: probe.get_module_global("absent_name", 1))
_, cached_absent, current_absent = probe.lookup_site(1)
g["y"] = 1
_, _, current_after_change = probe.lookup_site(0)
probe.get_module_global("x", 0)
new_version, _, current_again = probe.lookup_site(0)
report({"cached the value": cached is value, "current": current,
        "absent cached as nothing": cached_absent is None, "absent current": current_absent,
        "stale after a change": not current_after_change,
        "refreshed": current_again and new_version > version})
""")
    if SITES_CACHE:
        assert run.result == {"cached the value": True, "current": True,
                              "absent cached as nothing": True, "absent current": True,
                              "stale after a change": True, "refreshed": True}
    else:
        # Nothing kept, and so nothing that could go stale.
        assert run.result == {"cached the value": False, "current": False,
                              "absent cached as nothing": True, "absent current": False,
                              "stale after a change": True, "refreshed": False}


def test_a_failed_lookup_is_cached_like_an_absent_name_until_the_dictionary_changes():
    # A key with the name's hash whose comparison raises makes the
    # dictionary lookup itself fail.
    run = run_python(LOOKUPS + """
raised = LookupError("comparison failed")
class Clash:
    def __hash__(self): return hash("x")
    def __eq__(self, other): raise raised
clash = Clash()
g[clash] = "clashing"
seen = [passes_through(lambda: probe.get_module_global("x", 0), raised)]
_, cached, current = probe.lookup_site(0)
seen.append([cached, current])
seen.append(look("x", 0))
g["other"] = 1
seen.append(look("x", 0))
del g[clash]
g["x"] = "found"
seen.append(look("x", 0))
report(seen)
""")
    failed = {"error": "LookupError", "message": "comparison failed"}
    assert run.result == [
        True,
        [None, SITES_CACHE],
        # Without a cache each lookup meets the failing comparison again.
        {"error": "NameError", "message": "name 'x' is not defined"} if SITES_CACHE else failed,
        failed,
        {"value": "found"},
    ]


GET_BUILTIN_CASES = {
    "present": ("", "'len'", {"value": "builtins.len"}),
    "absent": ("", "'nothing_like_this'",
               {"error": "NameError", "message": "name 'nothing_like_this' is not defined"}),
    "absent, not ASCII": ("", "'ñandú'",
                          {"error": "NameError", "message": "name 'ñandú' is not defined"}),
    # Only an absent name is a NameError; what else the hook raised stands.
    "hook raising an AttributeError": (
        "def hook(name): raise AttributeError(name)\nbuiltins.__getattr__ = hook",
        "'nothing_like_this'",
        {"error": "NameError", "message": "name 'nothing_like_this' is not defined"}),
    "hook raising something else": (
        "def hook(name): raise KeyError(name)\nbuiltins.__getattr__ = hook",
        "'nothing_like_this'",
        {"error": "KeyError", "message": "'nothing_like_this'"}),
}


@pytest.mark.parametrize("setup, name, expected", GET_BUILTIN_CASES.values(),
                         ids=list(GET_BUILTIN_CASES))
def test_get_builtin(setup, name, expected):
    run = run_python(LOOKUPS + setup + f"""
outcome = attempt(lambda: probe.get_builtin({name}))
if outcome.get("value") is builtins.len:
    outcome["value"] = "builtins.len"
report(outcome)
""")
    assert run.result == expected


def test_get_attribute_uses_the_types_hook_and_passes_its_errors_through():
    run = run_python(LOOKUPS + """
raised = KeyError("from the hook")
class Hooked:
    plain = "stored"
    def __getattr__(self, name):
        if name == "computed":
            return "computed by the hook"
        raise raised
seen = [probe.get_attribute(Hooked(), "plain"), probe.get_attribute(Hooked(), "computed"),
        passes_through(lambda: probe.get_attribute(Hooked(), "other"), raised),
        attempt(lambda: probe.get_attribute(object(), "missing"))]
report(seen)
""")
    assert run.result == [
        "stored", "computed by the hook", True,
        {"error": "AttributeError", "message": "'object' object has no attribute 'missing'"},
    ]


IMPORT_MODULE_CASES = {
    "module": ("'os'", None, "result is sys.modules['os']"),
    "dotted name without a from-list gives the top package": (
        "'xml.dom'", None, "result is sys.modules['xml'] and 'xml.dom' in sys.modules"),
    "dotted name with a from-list gives the module itself": (
        "'xml.dom'", "['minidom']",
        "result is sys.modules['xml.dom'] and 'xml.dom.minidom' in sys.modules"),
}


@pytest.mark.parametrize("name, from_list, check", IMPORT_MODULE_CASES.values(),
                         ids=list(IMPORT_MODULE_CASES))
def test_import_module(name, from_list, check):
    run = run_python(LOOKUPS + f"""
result = probe.import_module({name}, {from_list})
report({check})
""")
    assert run.result is True


def test_import_module_is_absolute_from_inside_a_package(tmp_path):
    # A package with its own `celery` beside the caller: a relative import
    # from trap.caller would find trap.celery.
    trap = tmp_path / "trap"
    trap.mkdir()
    (trap / "__init__.py").write_text("")
    (trap / "celery.py").write_text('WHICH = "trap.celery"\n')
    run = run_python(LOOKUPS + """
import importlib.util
g["__name__"] = "trap.caller"
g["__package__"] = "trap"
g["__spec__"] = importlib.util.spec_from_loader("trap.caller", loader=None)
import trap
results = [probe.import_module("celery"), probe.import_module("celery", ["Celery"])]
report({"top-level celery": all(r is sys.modules["celery"] for r in results),
        "stand-in": all(hasattr(r, "calls") for r in results),
        "trap.celery untouched": "trap.celery" not in sys.modules})
""", extra_path=[tmp_path])
    assert run.result == {"top-level celery": True, "stand-in": True,
                          "trap.celery untouched": True}


def test_import_module_errors_pass_through_and_the_callers_list_is_its_own():
    run = run_python(LOOKUPS + """
raised = RuntimeError("finder exploded")
class Exploding:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == "exploding":
            raise raised
        return None
sys.meta_path.insert(0, Exploding())
seen = [passes_through(lambda: probe.import_module("exploding"), raised)]
seen.append(attempt(lambda: probe.import_module("no_module_named_like_this")))
from_list = ["path"]
count = sys.getrefcount(from_list)
for _ in range(100):
    probe.import_module("os", from_list)
seen.append([sys.getrefcount(from_list) == count, from_list])
report(seen)
""")
    assert run.result == [
        True,
        {"error": "ModuleNotFoundError",
         "message": "No module named 'no_module_named_like_this'"},
        [True, ["path"]],
    ]


IMPORT_FROM_CASES = {
    "attribute present": ("import os\nsource = os", "path", "os.path"),
    "attribute missing": ("import os\nsource = os", "missing", None),
    "attribute missing, not ASCII": ("import os\nsource = os", "ñandú", None),
    "hook raising an AttributeError subclass": (
        "class Subclass(AttributeError): pass\n"
        "def hook(name): raise Subclass(name)\n"
        "source = types.ModuleType('hooked')\n"
        "source.__getattr__ = hook",
        "Celery", None),
    # No fallback to the module table for submodules, unlike the
    # interpreter's own `from package import sub`.
    "submodule imported but not an attribute": (
        "source = types.ModuleType('package_without')\n"
        "source.__path__ = []\n"
        "sys.modules['package_without'] = source\n"
        "sys.modules['package_without.sub'] = types.ModuleType('package_without.sub')",
        "sub", None),
}


@pytest.mark.parametrize("setup, name, value", IMPORT_FROM_CASES.values(),
                         ids=list(IMPORT_FROM_CASES))
def test_import_from(setup, name, value):
    run = run_python(LOOKUPS + setup + f"""
try:
    result = probe.import_from(source, {name!r})
except BaseException as error:
    report({{"error": type(error).__name__, "message": str(error),
            "replaced": error.__context__ is None and error.__cause__ is None,
            "named": [error.name == source.__name__,
                      error.path == getattr(source, "__file__", None)]}})
else:
    report({{"value": result is {value}}})
""")
    if value is not None:
        assert run.result == {"value": True}
    else:
        # %S of the name: its text, without quotes; the module's name and
        # file (None without one) as the interpreter's from-import gives them.
        assert run.result == {"error": "ImportError", "message": "cannot import name " + name,
                              "replaced": True, "named": [True, True]}


def test_import_from_passes_other_errors_of_the_hook_through():
    run = run_python(LOOKUPS + """
raised = KeyError("Celery")
def hook(name): raise raised
source = types.ModuleType("hooked")
source.__getattr__ = hook
report(passes_through(lambda: probe.import_from(source, "Celery"), raised))
""")
    assert run.result is True


def test_lookups_and_imports_hold_no_references_of_their_own():
    run = run_python(LOOKUPS + """
import os
value = object()
g["x"] = value
builtins.probe_only = value
tracked = [value, os, os.path, g, target]
def operations():
    for _ in range(1000):
        probe.get_module_global("x", 0)
        probe.get_module_global("x", 0)
        probe.get_module_global("probe_only", 1)
        probe.get_builtin("probe_only")
        probe.get_attribute(os, "path")
        probe.import_module("os")
        probe.import_module("os", ["path"])
        probe.import_from(os, "path")
        attempt(lambda: probe.import_from(os, "missing"))
        attempt(lambda: probe.get_module_global("absent", 2))
import gc
operations()
# Cyclic garbage of the callers (an exception and the frame it was caught
# in) is collected first: only what stays counts.
gc.collect()
before = [sys.getrefcount(o) for o in tracked]
# What the interpreter allocates once (on 3.12 in a later round, not always
# the first) lands in one round; what the operations leave shows in each.
growth = []
for _ in range(3):
    blocks = sys.getallocatedblocks()
    operations()
    gc.collect()
    growth.append(sys.getallocatedblocks() - blocks)
report([[sys.getrefcount(o) for o in tracked] == before, min(growth)])
""")
    same_counts, block_growth = run.result
    assert same_counts
    # A list or dictionary left behind per import would be thousands of blocks.
    assert block_growth < 200
