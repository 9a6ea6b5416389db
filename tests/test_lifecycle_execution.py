"""Execution of quop.celery: the re-execution guard, the version check, the
set-up steps before the body, the failure exit and a retry after a failure.
"""
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from conftest import run_python
from lifecycle_helpers import (FUNCTION_NAME, REINITIALISATION, SOURCE_FILE,
                               key_comparing_once_with_an_error, with_slot_calls)

BODY_CALLS = ["init", "config_from_object", "autodiscover_tasks"]
BARE_MODULE = ["__doc__", "__loader__", "__name__", "__package__", "__spec__"]


def test_the_exec_slot_reruns_nothing_for_the_live_module_and_refuses_another(extension_path):
    run = run_python(with_slot_calls(extension_path, """
        import os, sys, types
        import celery
        import quop.celery as live
        calls = len(celery.calls)
        # A body that ran again would put both back.
        del live.__test__, os.environ["DJANGO_SETTINGS_MODULE"]

        same = execute(live)
        other = types.ModuleType("quop.celery")
        try:
            execute(other)
            refused = ["executed"]
        except RuntimeError as error:
            refused = [type(error).__name__, str(error), traceback_entries(error)]
        report({
            "same": [same, len(celery.calls) - calls, hasattr(live, "__test__"),
                     os.environ.get("DJANGO_SETTINGS_MODULE")],
            "other": refused,
            "other untouched": sorted(vars(other)),
            # The refusal is no failure: the module stays live.
            "still live": [create(extension_spec()) is live, sys.modules["quop.celery"] is live],
        })
    """))
    result = run.result
    assert result["same"] == [0, 0, False, None]
    assert result["other"][:2] == ["RuntimeError", REINITIALISATION]
    assert not [entry for entry in result["other"][2] if entry[2] == FUNCTION_NAME]
    assert result["other untouched"] == BARE_MODULE
    assert result["still live"] == [True, True]


def test_a_successful_import_sets_builtins_and_the_module_table():
    run = run_python("""
        import builtins, sys
        import quop.celery as module
        runtime = sys.modules.get("native_runtime")
        report({
            "builtins": module.__builtins__ is builtins,
            "registered": sys.modules["quop.celery"] is module,
            "runtime": [type(runtime).__name__, runtime.__name__, sorted(vars(runtime))],
        })
    """)
    assert run.result == {
        "builtins": True,
        "registered": True,
        # Created empty, and left so by an import that did not fail.
        "runtime": ["module", "native_runtime", BARE_MODULE],
    }


# The entry under "quop.celery" when the module, created from a spec outside
# the import system, is executed: whatever is there already is left alone.
MODULE_TABLE_ENTRIES = {
    "no entry": None,
    "another object": "object()",
    "None": "None",
    "another module": "types.ModuleType('quop.celery')",
}


@pytest.mark.parametrize("entry", MODULE_TABLE_ENTRIES)
def test_execution_registers_the_module_only_where_nothing_is_registered(extension_path, entry):
    placeholder = MODULE_TABLE_ENTRIES[entry]
    run = run_python(with_slot_calls(extension_path, f"""
        import sys, types
        import celery
        MISSING = object()
        placeholder = {placeholder or "MISSING"}
        if placeholder is not MISSING:
            sys.modules["quop.celery"] = placeholder

        module = create(extension_spec())
        during_body = []
        construct = celery.Celery.__init__
        def recording_init(self, *args, **kwargs):
            during_body.append(sys.modules.get("quop.celery", MISSING))
            construct(self, *args, **kwargs)
        celery.Celery.__init__ = recording_init

        def describe(entry):
            return "module" if entry is module else "placeholder" if entry is placeholder else repr(entry)
        status = execute(module)
        report({{"status": status, "during body": describe(during_body[0]),
                 "after": describe(sys.modules.get("quop.celery", MISSING)),
                 "configured": [type(module.app).__name__, [c[0] for c in celery.calls]]}})
    """))
    registered = "module" if placeholder is None else "placeholder"
    assert run.result == {"status": 0, "during body": registered, "after": registered,
                          "configured": ["Celery", BODY_CALLS]}


def test_a_module_table_lookup_that_raises_fails_the_execution(extension_path):
    # A key with the entry's hash whose first comparison raises: the lookup
    # for an existing entry fails, and that failure is the import's.
    run = run_python(with_slot_calls(extension_path, key_comparing_once_with_an_error("quop.celery")
                                     + textwrap.dedent("""
        import sys
        sys.modules[CollidingKey()] = None
        module = create(extension_spec())
        try:
            execute(module)
            outcome = ["executed"]
        except LookupError as error:
            outcome = [str(error), [e for e in traceback_entries(error) if e[0] == "quop\\\\celery.py"]]
        report({"outcome": outcome, "registered": "quop.celery" in sys.modules,
                "body ran": hasattr(module, "app")})
    """)))
    assert run.result == {"outcome": ["compared", [[SOURCE_FILE, 1, FUNCTION_NAME]]],
                          "registered": False, "body ran": False}


# How the failed module came to be executed: the import statement puts it in
# the module table itself beforehand; importlib's documented recipe does not.
FAILED_EXECUTIONS = {
    "import statement": "import quop.celery",
    "module_from_spec and exec_module": (
        "module = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(module)"),
}


@pytest.mark.parametrize("failed_execution", FAILED_EXECUTIONS.values(), ids=list(FAILED_EXECUTIONS))
def test_a_failed_execution_leaves_no_module_table_entry_and_the_next_import_runs(
        extension_path, failed_execution):
    run = run_python(f"""
        import importlib.util, sys
        import celery
        spec = importlib.util.spec_from_file_location("quop.celery", {str(extension_path)!r})
        try:
            exec({failed_execution!r})
            outcome = "executed"
        except celery.StandInFailure as error:
            outcome = str(error)
        left = sys.modules.get("quop.celery")
        celery._fail_at = None
        del celery.calls[:]
        import quop.celery
        report({{"outcome": outcome, "left": repr(left),
                 "next import": [type(quop.celery.app).__name__, [c[0] for c in celery.calls]]}})
    """, env={"STANDIN_CELERY_FAIL": "init"})
    assert run.result == {"outcome": "init", "left": "None", "next import": ["Celery", BODY_CALLS]}


def test_a_failed_execution_leaves_an_entry_it_did_not_add_or_that_changed(extension_path):
    run = run_python(with_slot_calls(extension_path, """
        import sys, types
        import celery
        placeholder = types.ModuleType("quop.celery")
        sys.modules["quop.celery"] = placeholder
        kept = create(extension_spec())
        try:
            execute(kept)
        except celery.StandInFailure:
            pass
        first = sys.modules.get("quop.celery") is placeholder

        # The body itself replaces the entry that the execution added.
        del sys.modules["quop.celery"]
        construct = celery.Celery.__init__
        def replacing_init(self, *args, **kwargs):
            sys.modules["quop.celery"] = placeholder
            construct(self, *args, **kwargs)
        celery.Celery.__init__ = replacing_init
        try:
            execute(create(extension_spec()))
        except celery.StandInFailure:
            pass
        report([first, sys.modules.get("quop.celery") is placeholder])
    """), env={"STANDIN_CELERY_FAIL": "init"})
    assert run.result == [True, True]


def test_a_failing_set_up_step_fails_at_line_1_and_gives_up_the_module(extension_path):
    # __builtins__ is set through the module's own attribute protocol, which
    # a module subclass can refuse.
    run = run_python(with_slot_calls(extension_path, """
        import gc, importlib, sys, types, weakref

        class Locked(types.ModuleType):
            def __setattr__(self, name, value):
                raise TypeError("locked " + name)

        locked = Locked("quop.celery")
        try:
            execute(locked)
            outcome = ["executed"]
        except TypeError as error:
            outcome = [str(error), [e for e in traceback_entries(error) if e[0] == "quop\\\\celery.py"]]
        after = {"registered": "quop.celery" in sys.modules,
                 "runtime": type(sys.modules.get("native_runtime")).__name__,
                 "celery imported": "celery" in sys.modules}
        gone = weakref.ref(locked)
        del locked
        gc.collect()
        retry = importlib.import_module("quop.celery")
        report({"outcome": outcome, "after": after, "released": gone() is None,
                "retry": [type(retry).__name__, type(retry.app).__name__]})
    """))
    assert run.result == {
        "outcome": ["locked __builtins__", [[SOURCE_FILE, 1, FUNCTION_NAME]]],
        "after": {"registered": False, "runtime": "module", "celery imported": False},
        "released": True,
        "retry": ["module", "Celery"],
    }


def test_an_existing_native_runtime_module_is_the_one_the_module_uses():
    run = run_python("""
        import sys, types
        import celery
        shared = types.ModuleType("native_runtime")
        sys.modules["native_runtime"] = shared
        celery._fail_at = "init"
        try:
            import quop.celery
        except celery.StandInFailure:
            pass
        # The failure's traceback entry switched the option off on that very module.
        report([sys.modules["native_runtime"] is shared, vars(shared).get("cline_in_traceback")])
    """)
    assert run.result == [True, False]


@pytest.mark.parametrize("failing", BODY_CALLS)
def test_an_import_after_a_failed_one_runs_every_step_again(failing):
    run = run_python(f"""
        import builtins, gc, os, sys, traceback, weakref
        import celery

        modules = []  # what the module table held while the body ran
        construct = celery.Celery.__init__
        def recording_init(self, *args, **kwargs):
            modules.append(sys.modules["quop.celery"])
            construct(self, *args, **kwargs)
        celery.Celery.__init__ = recording_init

        settings_values = []  # the "quop.settings" object of each execution
        environ_type = type(os.environ)
        setdefault = environ_type.setdefault
        def recording_setdefault(self, key, value=None):
            settings_values.append(value)
            return setdefault(self, key, value)
        environ_type.setdefault = recording_setdefault

        celery._fail_at = {failing!r}
        try:
            import quop.celery
            first = ["imported"]
        except celery.StandInFailure as error:
            first = [[e.filename, e.name] for e in traceback.extract_tb(error.__traceback__)
                     if e.name == {FUNCTION_NAME!r}]
        after_failure = {{
            "module table": ["quop.celery" in sys.modules, "native_runtime" in sys.modules],
            "environment": os.environ.pop("DJANGO_SETTINGS_MODULE", None),
        }}
        failed = weakref.ref(modules.pop())
        gc.collect()
        first_calls = list(celery.calls)
        del celery.calls[:]
        celery._fail_at = ""

        import quop.celery as second
        rebuilt = [settings_values[1] is not settings_values[0]]
        if len(first_calls) > 1:
            rebuilt.append(celery.calls[1][1][0] is not first_calls[1][1][0])
        report({{
            "first": first,
            "after failure": after_failure,
            "failed module released": failed() is None,
            "retry": {{
                "calls": [call[0] for call in celery.calls],
                "module during body": modules == [second],
                "environment": os.environ.get("DJANGO_SETTINGS_MODULE"),
                "builtins": second.__builtins__ is builtins,
                "registered": sys.modules["quop.celery"] is second,
                "globals": sorted(name for name in vars(second) if not name.startswith("__")),
                "__test__": second.__test__,
                "plain constants rebuilt": rebuilt,
                "settings value": settings_values[1],
            }},
        }})
    """)
    # The config_from_object argument is only there to compare once that call was made.
    rebuilt = [True] if failing == "init" else [True, True]
    assert run.result == {
        "first": [[SOURCE_FILE, FUNCTION_NAME]],
        "after failure": {"module table": [False, True], "environment": "quop.settings"},
        "failed module released": True,
        "retry": {
            "calls": BODY_CALLS,
            "module during body": True,
            "environment": "quop.settings",
            "builtins": True,
            "registered": True,
            "globals": ["Celery", "app", "os"],
            "__test__": {},
            "plain constants rebuilt": rebuilt,
            "settings value": "quop.settings",
        },
    }


# ---------------------------------------------------------------------------
# The run-time version check, against a preloaded Py_GetVersion

FAKE_VERSION_SOURCE = r"""
#include <stdlib.h>
const char *Py_GetVersion(void)
{
    const char *version = getenv("FAKE_PY_VERSION");
    return version ? version : "3.8.0";
}
"""


@pytest.fixture(scope="module")
def fake_version(tmp_path_factory):
    """Environment for a child whose Py_GetVersion answers the given text."""
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("a preload only wins over a shared libpython")
    compiler = shutil.which("gcc") or shutil.which("cc")
    if not compiler:
        pytest.skip("no C compiler to build the Py_GetVersion stand-in")
    folder = tmp_path_factory.mktemp("fake_version")
    (folder / "fake_version.c").write_text(FAKE_VERSION_SOURCE)
    library = folder / "fake_version.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(folder / "fake_version.c")],
                   check=True)
    # After any preload already in force: a sanitizer's runtime must stay first.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))
    return lambda version: {"LD_PRELOAD": preload, "FAKE_PY_VERSION": version}


# The version the module under test was built for: the running one, or from
# 3.12 the stable-ABI build's 3.12, which serves every later version too.
STABLE_ABI = sys.version_info >= (3, 12)
BUILT = "3.12" if STABLE_ABI else "%d.%d" % sys.version_info[:2]
# A run-time of another version for the cases that need one.
OTHER = "3.10" if BUILT != "3.10" else "3.12"


def mismatch(shown):
    return f"compiletime version {BUILT} of module 'quop.celery' does not match runtime version {shown}"


RECORD_WARNINGS = """
    import sys, warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import quop.celery
    import celery
    report({"version": sys.version,
            "warnings": [[w.category.__name__, str(w.message)] for w in caught],
            "calls": [call[0] for call in celery.calls]})
"""


# (run-time version text, the version the warning shows); a minor version
# that merely starts with the built one's digits is another version.
MISMATCHES = [
    ("3.10.4 (main, Jan  1 2024, 00:00:00) [GCC]", "3.10"),
    ("3.7.17 (default, Jun  6 2023, 20:10:10) [GCC]", "3.7"),
    ("4.8.0", "4.8"),
    (f"{BUILT}1.0 (main, Jan  1 2030, 00:00:00) [GCC]", f"{BUILT}1"),
]
if BUILT.startswith("3.1"):
    # A build for 3.1x on another 3.1y.
    sibling = "3.1%d" % ((sys.version_info[1] - 9) % 10)
    MISMATCHES.append((f"{sibling}.2 (main, Jan  1 2030, 00:00:00) [GCC]", sibling))
# The versions after the built one that the stable-ABI build serves.
LATER = ["3.13.1 (main, Dec  3 2024, 00:00:00) [GCC]", "3.14.0 (main, Oct  7 2025)",
         "3.15.0a1", f"{BUILT}1.0 (main, Jan  1 2030, 00:00:00) [GCC]"]
if STABLE_ABI:
    # Only an interpreter with the whole stable ABI of 3.12 loads the file at
    # all, so whatever version it says, the module runs without a check.
    LATER += [case[0] for case in MISMATCHES] + ["3.11.9 (main, Apr  2 2024, 00:00:00) [GCC]"]
    MISMATCHES = []


@pytest.mark.skipif(STABLE_ABI, reason="the stable-ABI build checks no version")
@pytest.mark.parametrize("version, shown", [case for case in MISMATCHES if case[1] != BUILT])
def test_a_mismatching_run_time_version_warns_and_the_import_goes_on(fake_version, version, shown):
    run = run_python(RECORD_WARNINGS, env=fake_version(version))
    assert run.result == {"version": version, "warnings": [["RuntimeWarning", mismatch(shown)]],
                          "calls": BODY_CALLS}


@pytest.mark.parametrize("version", [None, f"{BUILT}.10 (default, fake)"]
                         + (LATER if STABLE_ABI else []))
def test_the_built_versions_run_time_gives_no_warning(request, version):
    # None: the interpreter's own version, with nothing preloaded.
    env = request.getfixturevalue("fake_version")(version) if version else None
    run = run_python(RECORD_WARNINGS, env=env, args=("-W", "error"))
    assert run.result["warnings"] == []
    assert run.result["calls"] == BODY_CALLS
    if version:
        assert run.result["version"] == version


@pytest.mark.skipif(STABLE_ABI, reason="the stable-ABI build checks no version")
def test_the_version_warning_as_an_error_fails_the_import_before_anything_is_set_up(fake_version):
    run = run_python(f"""
        import os, sys, traceback, warnings
        try:
            import quop.celery
            outcome = ["imported"]
        except RuntimeWarning as error:
            outcome = [type(error).__name__, str(error),
                       [[e.filename, e.name] for e in traceback.extract_tb(error.__traceback__)]]
        first = {{"outcome": outcome,
                  "modules": [name in sys.modules for name in ("quop.celery", "native_runtime", "celery")],
                  "environment": os.environ.get("DJANGO_SETTINGS_MODULE")}}
        # Nothing was kept, so a retry that lets the warning pass builds it all.
        warnings.simplefilter("ignore")
        sys.modules.pop("quop", None)
        import quop.celery
        import celery
        report({{"first": first, "retry": [call[0] for call in celery.calls]}})
    """, env=fake_version(f"{OTHER}.0"), args=("-W", "error"))
    first = run.result["first"]
    assert first["outcome"][:2] == ["RuntimeWarning", mismatch(OTHER)]
    assert not [entry for entry in first["outcome"][2]
                if entry[1] == FUNCTION_NAME or entry[0] == SOURCE_FILE]
    assert first["modules"] == [False, False, False]
    assert first["environment"] is None
    assert run.result["retry"] == BODY_CALLS


@pytest.mark.skipif(STABLE_ABI, reason="the stable-ABI build checks no version")
def test_a_retry_after_a_failure_checks_the_version_again(fake_version):
    run = run_python("""
        import sys, warnings
        import celery
        celery._fail_at = "init"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                import quop.celery
            except celery.StandInFailure:
                pass
            celery._fail_at = ""
            import quop.celery
        report([str(w.message) for w in caught])
    """, env=fake_version("3.7.0"))
    assert run.result == [mismatch("3.7")] * 2


# Re-imports of the live module, counting the zero-size blocks (the state
# blocks module creation makes for a definition that asks for none) that stay.
STATE_BLOCKS_LEFT = """
    import importlib, sys, tracemalloc, warnings
    warnings.simplefilter("ignore")
    import quop.celery
    tracemalloc.start()
    def state_blocks():
        return sum(1 for trace in tracemalloc.take_snapshot().traces if trace.size == 0)
    before = state_blocks()
    for _ in range(40):
        del sys.modules["quop.celery"]
        importlib.import_module("quop.celery")
    report(state_blocks() - before)
"""


def test_the_block_a_re_creation_forgets_is_released_once_replaced():
    # The interpreter forgets the live module's state block when creation
    # hands that module back, and gives it a new one: the module releases
    # the forgotten one once it sees the module's state replaced, so only
    # the block in use stays (the sanitized run sees a leak or a wrong
    # release).
    run = run_python(STATE_BLOCKS_LEFT)
    # (3.11's import machinery keeps an empty block of its own: a cache of
    # importlib's Python code.)
    assert 1 <= run.result <= 2
