"""Traceback entries of a failed import of quop.celery.

A failing statement adds one entry, File "quop\\celery.py", line N, in
init quop.celery, whose frame runs in the module's own globals. The shared
module native_runtime's cline_in_traceback switches the C++ line on.
"""
import re
import sys
import textwrap

import pytest

from conftest import STABLE_ABI, run_python
from lifecycle_helpers import with_slot_calls
from probe_snippets import BOUND_PROBE

# Helpers for the child: import, expect a failure, and pick out the module's
# entries from the exception's traceback.
ENTRIES = r'''
import sys

MODULE_FILE = "quop\\celery.py"

def walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next

def failed_import(name="quop.celery"):
    try:
        __import__(name)
    except BaseException as error:
        everything = list(walk(error.__traceback__))
        ours = [tb for tb in everything if tb.tb_frame.f_code.co_filename == MODULE_FILE]
        return error, ours, everything
    raise AssertionError("the import succeeded")

def describe(tb):
    code = tb.tb_frame.f_code
    return {"line": tb.tb_lineno, "frame_line": tb.tb_frame.f_lineno,
            "first_line": code.co_firstlineno, "name": code.co_name,
            "module": tb.tb_frame.f_globals.get("__name__")}

def cline_option():
    runtime = sys.modules.get("native_runtime")
    if runtime is None:
        return "<no native_runtime>"
    return repr(getattr(runtime, "cline_in_traceback", "<absent>"))
'''

PLAIN_NAME = "init quop.celery"
NATIVE_NAME = re.compile(r"init quop\.celery \(quop/celery\.cpp:([0-9]+)\)\Z")


def native_line_of(name):
    match = NATIVE_NAME.match(name)
    assert match, f"no native line in {name!r}"
    line = int(match.group(1))
    assert line > 0
    return line


# (case, fixture, environment, code run before the import, line, exception)
FAILING_STATEMENTS = [
    ("os import halted", "recording_celery", {}, "sys.modules['os'] = None", 3,
     "ModuleNotFoundError"),
    ("celery absent", "recording_celery", {}, "sys.modules['celery'] = None", 4,
     "ModuleNotFoundError"),
    ("celery import raises", "celery_failing_import", {}, "", 4, "BrokenPackage"),
    ("no Celery in celery", "celery_without_class", {}, "", 4, "ImportError"),
    ("os without environ", "celery_replacing_os", {"STANDIN_OS": "no_environ"}, "", 6,
     "AttributeError"),
    ("setdefault raises", "celery_replacing_os", {"STANDIN_OS": "failing_setdefault"}, "", 6,
     "SetdefaultFailure"),
    ("os global gone", "celery_replacing_os", {"STANDIN_OS": "deleted"}, "", 6, "NameError"),
    ("constructor raises", "recording_celery", {"STANDIN_CELERY_FAIL": "init"}, "", 8,
     "StandInFailure"),
    ("config_from_object raises", "recording_celery",
     {"STANDIN_CELERY_FAIL": "config_from_object"}, "", 17, "StandInFailure"),
    ("autodiscover_tasks raises", "recording_celery",
     {"STANDIN_CELERY_FAIL": "autodiscover_tasks"}, "", 19, "StandInFailure"),
]


@pytest.mark.parametrize("fixture, env, prepare, line, exception",
                         [case[1:] for case in FAILING_STATEMENTS],
                         ids=[case[0] for case in FAILING_STATEMENTS])
def test_a_failing_statement_adds_one_entry_at_its_line(fixture, env, prepare, line, exception):
    result = run_python(ENTRIES + f"""
import os as os_module
{prepare}
error, ours, everything = failed_import()
sys.modules["os"] = os_module
frame = ours[0].tb_frame if ours else None
report({{
    "exception": type(error).__name__,
    "entries": [describe(tb) for tb in ours],
    "cline_in_traceback": cline_option(),
    # what follows the entry: the frames of the callee that raised, if any
    "after": [tb.tb_frame.f_code.co_filename for tb in everything[everything.index(ours[0]) + 1:]]
             if ours else None,
    "builtins_in_globals": frame is not None and "__builtins__" in frame.f_globals,
}})
""", fixture=fixture, env=env)
    outcome = result.result
    assert outcome["exception"] == exception
    assert outcome["entries"] == [{"line": line, "frame_line": line, "first_line": line,
                                   "name": PLAIN_NAME, "module": "quop.celery"}]
    assert outcome["cline_in_traceback"] == "False"
    assert outcome["builtins_in_globals"]
    # The entry sits between the importer and the code it called.
    assert all("fixtures" in name for name in outcome["after"]), outcome["after"]


# importlib's function that the stable-ABI build's entries copy, replaced
# before the first entry by one the build must not copy: the entry is then
# made from compiled code, and is the same.
UNCOPYABLE_IMPORTLIB_CALLS = {
    "a function that reads a global": """
        def replacement(f, *args, **kwds):
            return original(f, *args, **kwds)""",
    "a callable without code": """
        class Replacement:
            def __call__(self, f, *args, **kwds):
                return original(f, *args, **kwds)
        replacement = Replacement()""",
}


@pytest.mark.parametrize("replacement", UNCOPYABLE_IMPORTLIB_CALLS.values(),
                         ids=list(UNCOPYABLE_IMPORTLIB_CALLS))
def test_an_importlib_that_cannot_be_copied_still_gives_the_entry(replacement):
    result = run_python(ENTRIES + textwrap.dedent("""
        import _frozen_importlib, types
        original = _frozen_importlib._call_with_frames_removed
    """) + textwrap.dedent(replacement) + textwrap.dedent("""
        _frozen_importlib._call_with_frames_removed = replacement
        sys.modules["celery"] = types.ModuleType("celery")
        error, ours, everything = failed_import()
        _frozen_importlib._call_with_frames_removed = original
        report({"exception": type(error).__name__, "entries": [describe(tb) for tb in ours]})
    """))
    assert result.result == {
        "exception": "ImportError",
        "entries": [{"line": 4, "frame_line": 4, "first_line": 4, "name": PLAIN_NAME,
                     "module": "quop.celery"}],
    }


# What the stable-ABI build's entries copy (the generator function
# codecs.iterencode), changed before the first entry. Where it cannot be
# copied with the module's own line table it serves with its own, and the
# entry is at its line all the same (the frame's own line may move once its
# generator is gone); where it is no plain generator function, or absent,
# the import's exception stands without the entry. The version builds copy
# nothing. Nothing is compiled and no code runs for the entry either way.
LONG_GENERATOR = "def long(a):\n    yield " + " + ".join(["a"] * 300)
TEMPLATE_CONDITIONS = {
    "as loaded": ("", "entry"),
    "too long for the module's line table": (
        f"exec({LONG_GENERATOR!r}, vars(codecs)); codecs.iterencode = codecs.long", "at line"),
    "no generator": ("codecs.iterencode = lambda *args: None", "none"),
    "a generator with a closure": (
        "def outer(x):\n    def inner():\n        yield x\n    return inner\n"
        "codecs.iterencode = outer(1)", "none"),
    "a generator taking keyword-only arguments": (
        "def keywords(*, a):\n    yield a\ncodecs.iterencode = keywords", "none"),
    "a coroutine": ("async def coroutine():\n    pass\ncodecs.iterencode = coroutine", "none"),
    "codecs gone from sys.modules": ("del sys.modules['codecs']", "none"),
}


@pytest.mark.parametrize("change, made", TEMPLATE_CONDITIONS.values(),
                         ids=list(TEMPLATE_CONDITIONS))
def test_the_entry_of_every_template_runs_and_compiles_nothing(change, made):
    result = run_python(ENTRIES + textwrap.dedent("""
        import codecs, types
        compiled = []
        def watch(event, args):
            # what the import compiles and runs of source files is theirs
            # (3.8 compiles each f-string's expressions as "<fstring>")
            if event == "compile" and not str(args[1]).endswith((".py", "<fstring>")):
                compiled.append(str(args[1]))
            if event == "exec" and not args[0].co_filename.endswith(".py") and not (
                    args[0].co_filename.startswith("<frozen ")):
                compiled.append(args[0].co_name)
        sys.addaudithook(watch)
    """) + change + textwrap.dedent("""
        sys.modules["celery"] = types.ModuleType("celery")
        compiled.clear()
        error, ours, everything = failed_import()
        report({"exception": [type(error).__name__, str(error)],
                "entries": [describe(tb) for tb in ours], "compiled": compiled})
    """))
    outcome = result.result
    assert outcome["exception"] == ["ImportError", "cannot import name Celery"]
    assert outcome["compiled"] == []
    entry = {"line": 4, "frame_line": 4, "first_line": 4, "name": PLAIN_NAME,
             "module": "quop.celery"}
    if not STABLE_ABI or made == "entry":
        assert outcome["entries"] == [entry]
    elif made == "at line":
        [seen] = outcome["entries"]
        assert {**seen, "frame_line": 4} == entry
    else:
        assert outcome["entries"] == []


# Debuggers, coverage and profilers beside a failing import: none sees the
# entry's frame run (it never runs), and none is detached.
WATCHERS = {
    "trace function": """
        def watch(frame, event, arg):
            seen.append((event, frame.f_code.co_name))
            if frame.f_code.co_filename == MODULE_FILE:
                raise RuntimeError("a debugger's quit")
            return watch
        sys.settrace(watch)
        def watching():
            return sys.gettrace() is watch
        def stop():
            sys.settrace(None)""",
    "profile function": """
        def watch(frame, event, arg):
            seen.append((event, frame.f_code.co_name))
            if frame.f_code.co_filename == MODULE_FILE:
                raise RuntimeError("a profiler's fault")
        sys.setprofile(watch)
        def watching():
            return sys.getprofile() is watch
        def stop():
            sys.setprofile(None)""",
}
if sys.version_info >= (3, 12):
    WATCHERS["sys.monitoring tool"] = """
        events = sys.monitoring.events
        sys.monitoring.use_tool_id(3, "watcher")
        def started(code, offset):
            seen.append(("start", code.co_name))
        for event in (events.PY_START, events.PY_RESUME):
            sys.monitoring.register_callback(3, event, started)
        sys.monitoring.set_events(3, events.PY_START | events.PY_RESUME)
        def watching():
            return sys.monitoring.get_events(3) == events.PY_START | events.PY_RESUME
        def stop():
            sys.monitoring.set_events(3, 0)"""


@pytest.mark.parametrize("watcher", WATCHERS.values(), ids=list(WATCHERS))
def test_a_failing_import_is_invisible_to_tracers_and_detaches_none(watcher):
    result = run_python(ENTRIES + textwrap.dedent("""
        import types
        seen = []
    """) + textwrap.dedent(watcher) + textwrap.dedent("""
        sys.modules["celery"] = types.ModuleType("celery")
        error, ours, everything = failed_import()
        still_watching = watching()
        stop()
        report({"exception": type(error).__name__, "context": repr(error.__context__),
                "entries": [describe(tb)["line"] for tb in ours],
                "seen": [event for event in seen if event[1] == "init quop.celery"],
                "watched the import": any(name == "<module>" for _, name in seen),
                "still watching": still_watching})
    """))
    assert result.result == {"exception": "ImportError", "context": "None", "entries": [4],
                             "seen": [], "watched the import": True, "still watching": True}


def test_a_signal_handlers_exception_reaches_the_caller(extension_path):
    # Another process signals while the module's slots fail again and again
    # (called through ctypes, so that nothing but the module runs between
    # them); the handler raises only where it interrupts an attempt. Every
    # exception it raised must reach the loop, none be raised inside the
    # entry's frame.
    run = run_python(with_slot_calls(extension_path, textwrap.dedent("""
        import os, signal, subprocess, sys, types
        MODULE_FILE = "quop\\\\celery.py"
        sys.modules["celery"] = types.ModuleType("celery")
        spec = extension_spec()

        class Interrupted(Exception):
            pass

        raised, in_entry, caught, import_errors = [0], [0], [0], [0]
        where = {}  # raised and not yet caught: where each was raised

        def attempt():
            try:
                _api.PyModule_ExecDef(_api.PyModule_FromDefAndSpec2(
                    definition, spec, PYTHON_API_VERSION), definition)
            except ImportError:
                import_errors[0] += 1

        def handler(signum, frame):
            if frame.f_code is handler.__code__:
                return  # the handler itself, between counting and raising
            interrupted = frame
            while interrupted is not None and interrupted.f_code is not attempt.__code__:
                interrupted = interrupted.f_back
            if interrupted is None:
                os.write(ack, b".")
                return
            if frame.f_code.co_filename == MODULE_FILE:
                in_entry[0] += 1
            raised[0] += 1
            error = Interrupted()
            where[id(error)] = [error, frame.f_code.co_filename, frame.f_code.co_name,
                                frame.f_lineno]
            raise error

        # The sender waits until each signal has been dealt with (or a second
        # has passed) before the next, so that no handler is cut short by
        # another after counting its raise.
        signal.signal(signal.SIGUSR1, handler)
        acks, ack = os.pipe()
        sender = subprocess.Popen([sys.executable, "-c",
            "import os, select, signal, sys, time\\n"
            "pid, acks = int(sys.argv[1]), int(sys.argv[2])\\n"
            "for _ in range(1500):\\n"
            "    os.kill(pid, signal.SIGUSR1)\\n"
            "    if select.select([acks], [], [], 1.0)[0]:\\n"
            "        os.read(acks, 1)\\n"
            "    time.sleep(0.001)\\n", str(os.getpid()), str(acks)], pass_fds=[acks])
        os.close(acks)
        while sender.poll() is None:
            try:
                attempt()
            except Interrupted as error:
                caught[0] += 1
                where.pop(id(error), None)
                os.write(ack, b".")
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        report({"raised": raised[0], "caught": caught[0], "in entry": in_entry[0],
                "import errors": import_errors[0],
                "lost": [place[1:] for place in where.values()]})
    """)), timeout=60)
    outcome = run.result
    assert outcome["raised"] > 0 and outcome["import errors"] > 0, outcome
    assert outcome["in entry"] == 0, outcome
    if sys.version_info >= (3, 12):
        assert outcome["caught"] == outcome["raised"], outcome
    else:
        # 3.8's interpreter itself, slowed down by the sanitizers, once lost
        # about one in a thousand at the call into the slots, outside the
        # module (never the entry, which runs nothing there).
        assert outcome["caught"] >= outcome["raised"] * 0.99, outcome


def test_traceback_printed_by_a_failed_import_names_the_statement():
    printed = {}
    for fixture, env, line in [("recording_celery", {"STANDIN_CELERY_FAIL": "init"}, 8),
                               ("celery_without_class", {}, 4)]:
        run = run_python("import quop.celery", fixture=fixture, env=env, check=False)
        assert run.returncode == 1
        printed[line] = run.stderr
    assert '  File "quop\\celery.py", line 8, in init quop.celery\n' in printed[8]
    assert printed[8].rstrip().endswith("StandInFailure: init")
    assert '  File "quop\\celery.py", line 4, in init quop.celery\n' in printed[4]
    assert printed[4].rstrip().endswith("ImportError: cannot import name Celery")


# The option's value set before the import: does the entry show the C++ line,
# and what is the option afterwards (None and other false values stay).
OPTION_VALUES = [
    ("True", True, "True"),
    ("1", True, "1"),
    ("'yes'", True, "'yes'"),
    ("False", False, "False"),
    ("0", False, "0"),
    ("''", False, "''"),
    ("None", False, "None"),
    ("[]", False, "[]"),
]


@pytest.mark.parametrize("value, native, after", OPTION_VALUES,
                         ids=[case[0] for case in OPTION_VALUES])
def test_cline_in_traceback_selects_the_function_name(value, native, after):
    result = run_python(ENTRIES + f"""
import types
runtime = sys.modules["native_runtime"] = types.ModuleType("native_runtime")
runtime.cline_in_traceback = {value}
error, ours, _ = failed_import()
report({{"exception": type(error).__name__, "entries": [describe(tb) for tb in ours],
        "cline_in_traceback": cline_option(),
        "same_runtime_module": sys.modules["native_runtime"] is runtime}})
""", env={"STANDIN_CELERY_FAIL": "init"})
    outcome = result.result
    assert outcome["exception"] == "StandInFailure"
    [entry] = outcome["entries"]
    assert entry["line"] == entry["frame_line"] == entry["first_line"] == 8
    if native:
        native_line_of(entry["name"])
    else:
        assert entry["name"] == PLAIN_NAME
    assert outcome["cline_in_traceback"] == after
    assert outcome["same_runtime_module"]


TRUTH_RAISES = '''
class TruthRaises:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")
'''


def test_an_option_whose_truth_test_raises_counts_as_false():
    result = run_python(ENTRIES + TRUTH_RAISES + """
import types
runtime = sys.modules["native_runtime"] = types.ModuleType("native_runtime")
runtime.cline_in_traceback = option = TruthRaises()
error, ours, _ = failed_import()
report({"exception": type(error).__name__, "context": repr(error.__context__),
        "entries": [describe(tb)["name"] for tb in ours],
        "left_alone": runtime.cline_in_traceback is option})
""", env={"STANDIN_CELERY_FAIL": "init"})
    assert result.result == {"exception": "StandInFailure", "context": "None",
                             "entries": [PLAIN_NAME], "left_alone": True}


def test_the_option_is_read_again_whenever_native_runtime_changes():
    # Four failures in one process, the option changed between them: a stale
    # option cache shows up as the previous failure's function name.
    result = run_python(ENTRIES + """
import celery
celery._fail_at = "init"
names, options = [], []
def fail_once():
    error, ours, _ = failed_import()
    assert type(error).__name__ == "StandInFailure", error
    names.append([describe(tb)["name"] for tb in ours])
    options.append(cline_option())

fail_once()                                           # absent: off, set to False
runtime = sys.modules["native_runtime"]
runtime.cline_in_traceback = True; fail_once()
runtime.cline_in_traceback = 0; fail_once()
del runtime.cline_in_traceback; fail_once()          # absent again: False again
runtime.__dict__["cline_in_traceback"] = True; fail_once()
report({"names": names, "options": options})
""", env={"STANDIN_CELERY_FAIL": "init"})
    names, options = result.result["names"], result.result["options"]
    assert [len(entries) for entries in names] == [1, 1, 1, 1, 1]
    plain = [PLAIN_NAME]
    assert names[0] == names[2] == names[3] == plain
    assert native_line_of(names[1][0]) == native_line_of(names[4][0])
    assert options == ["False", "True", "0", "False", "True"]


def test_a_repeated_failure_reuses_the_code_object_in_a_new_frame():
    result = run_python(ENTRIES + """
import celery
celery._fail_at = "init"
first = failed_import()[1][0]
native_runtime = sys.modules["native_runtime"]
second = failed_import()[1][0]
celery._fail_at = "autodiscover_tasks"
elsewhere = failed_import()[1][0]
native_runtime.cline_in_traceback = True
celery._fail_at = "init"
native = failed_import()[1][0]
native_again = failed_import()[1][0]
native_runtime.cline_in_traceback = False
plain_again = failed_import()[1][0]
frames = [tb.tb_frame for tb in (first, second, elsewhere, native, native_again, plain_again)]
codes = [frame.f_code for frame in frames]
report({
    "lines": [tb.tb_lineno for tb in (first, second, elsewhere, native, native_again, plain_again)],
    "same_code": codes[0] is codes[1] is codes[5],
    "code_per_step": codes[2] is not codes[0],
    "native_cached_apart": codes[3] is codes[4] and codes[3] is not codes[0],
    "frames_distinct": len(set(map(id, frames))) == len(frames),
    # each import runs in a fresh module, and the entry in its globals
    "globals_follow_the_module": frames[0].f_globals is not frames[1].f_globals,
    "names": [codes[0].co_name, codes[3].co_name],
})
""", env={"STANDIN_CELERY_FAIL": "init"})
    outcome = result.result
    assert outcome["lines"] == [8, 8, 19, 8, 8, 8]
    assert outcome["same_code"]
    assert outcome["code_per_step"]
    assert outcome["native_cached_apart"]
    assert outcome["frames_distinct"]
    assert outcome["globals_follow_the_module"]
    assert outcome["names"][0] == PLAIN_NAME
    native_line_of(outcome["names"][1])


# native_runtime made as a module instance without its dictionary: the option
# is then read as an attribute, through the type (a property here).
DICTLESS_RUNTIME = '''
import types

class Runtime(types.ModuleType):
    reads = 0

    @property
    def cline_in_traceback(self):
        Runtime.reads += 1
        return make_option()

runtime = Runtime.__new__(Runtime)
sys.modules["native_runtime"] = runtime
'''

DICTLESS_OPTIONS = [
    ("true", "return True", True),
    ("truthy object", "return object()", True),
    ("false", "return 0", False),
    ("truth test raises", "return TruthRaises()", False),
    ("getter raises AttributeError", "raise AttributeError('cline_in_traceback')", False),
    ("getter raises another error", "raise KeyError('cline_in_traceback')", False),
]


# From 3.11 ModuleType.__new__ makes the module's dictionary, and the
# interpreter's own attribute lookup expects it, so such a module cannot be.
@pytest.mark.skipif(sys.version_info >= (3, 11),
                    reason="from 3.11 every module object has its dictionary")
@pytest.mark.parametrize("getter, native", [case[1:] for case in DICTLESS_OPTIONS],
                         ids=[case[0] for case in DICTLESS_OPTIONS])
def test_a_native_runtime_without_instance_dict_is_read_by_attribute(getter, native):
    result = run_python(ENTRIES + TRUTH_RAISES + f"""
def make_option():
    {getter}
""" + DICTLESS_RUNTIME + """
assert object.__getattribute__(runtime, "__dict__") is None
error, ours, _ = failed_import()
report({"exception": type(error).__name__, "context": repr(error.__context__),
        "entries": [describe(tb) for tb in ours], "reads": Runtime.reads,
        "kept": sys.modules.get("native_runtime") is runtime})
""", env={"STANDIN_CELERY_FAIL": "init"})
    outcome = result.result
    assert outcome["exception"] == "StandInFailure"
    assert outcome["context"] == "None"
    [entry] = outcome["entries"]
    assert entry["line"] == 8
    if native:
        native_line_of(entry["name"])
    else:
        assert entry["name"] == PLAIN_NAME
    assert outcome["reads"] == 1
    assert outcome["kept"]


def test_a_step_that_fails_without_an_exception_fails_with_system_error_never_a_crash():
    # A celery whose attribute lookup breaks the protocol (null, nothing
    # raised) fails the import statement without an exception: from 3.12 an
    # entry added then dereferenced nothing and killed the process.
    run = run_python(ENTRIES + """
import runtime_probe
sys.modules["celery"] = runtime_probe.NullAttribute()
error, ours, everything = failed_import()
report({"exception": type(error).__name__, "message": str(error),
        "entries": [describe(tb) for tb in ours]})
""", check=False)
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stderr}"
    assert run.result == {
        "exception": "SystemError",
        "message": "execution of module quop.celery failed without setting an exception",
        "entries": [{"line": 4, "frame_line": 4, "first_line": 4, "name": "init quop.celery",
                     "module": "quop.celery"}],
    }


# What runs beside the import and interferes while its entry is made: each
# arms a refusal just before `import quop.celery`, whose body fails at line 4
# (a celery without Celery). The stable-ABI build runs a frame of its own for
# the entry, the version builds make one without running anything.
INTERFERENCE = {
    "an audit hook refusing compile": """
        sys.addaudithook(lambda event, args: refuse(event == "compile"))""",
    "an audit hook refusing code.__new__": """
        sys.addaudithook(lambda event, args: refuse(event == "code.__new__"))""",
    "a trace function that raises": """
        def trace(frame, event, arg):
            refuse(frame.f_code.co_filename == MODULE_FILE)
            return trace
        sys.settrace(trace)""",
}


@pytest.mark.parametrize("interference", INTERFERENCE.values(), ids=list(INTERFERENCE))
def test_what_runs_beside_the_import_never_replaces_its_exception(extension_path, interference):
    # The slots are called through ctypes, so that nothing but the module
    # compiles or runs code while the refusal is armed.
    run = run_python(with_slot_calls(extension_path, textwrap.dedent("""
        import sys, types
        MODULE_FILE = "quop\\\\celery.py"
        sys.modules["celery"] = types.ModuleType("celery")
        spec = extension_spec()
        armed = False
        def refuse(matches):
            if armed and matches:
                raise PermissionError("refused")
    """) + textwrap.dedent(interference) + textwrap.dedent("""
        armed = True
        try:
            execute(create(spec))
            error = None
        except BaseException as raised:
            error = raised
        armed = False
        sys.settrace(None)
        report({"exception": [type(error).__name__, str(error)],
                "entries": [entry[1] for entry in traceback_entries(error)
                            if entry[0] == MODULE_FILE]})
    """)))
    assert run.result["exception"] == ["ImportError", "cannot import name Celery"]
    # With the entry where it can be made, and then at line 4, never 3. A
    # trace function never sees the entry's frame, which does not run.
    assert run.result["entries"] in ([], [4])
    if not STABLE_ABI or "trace" in interference:
        assert run.result["entries"] == [4]


def test_an_import_near_the_recursion_limit_keeps_its_own_exception():
    # The import statement from ever more frames below the limit: where the
    # module is reached at all (native_runtime appears), its body fails at
    # line 4 without a frame of its own, and only the stable-ABI build's
    # entry frame can meet the limit.
    run = run_python(ENTRIES + """
import types
sys.modules["celery"] = types.ModuleType("celery")

def depth():
    frame, count = sys._getframe(), 0
    while frame is not None:
        frame, count = frame.f_back, count + 1
    return count

outcomes = []
for headroom in range(1, 40):
    for name in ("quop.celery", "quop", "native_runtime"):
        sys.modules.pop(name, None)
    try:
        sys.setrecursionlimit(depth() + headroom)
    except RecursionError:  # lower than this interpreter takes
        continue
    try:
        __import__("quop.celery")
        error = None
    except BaseException as raised:
        error = raised
    finally:
        sys.setrecursionlimit(1000)
    if "native_runtime" in sys.modules:
        ours = [tb.tb_lineno for tb in walk(error.__traceback__)
                if tb.tb_frame.f_code.co_filename == MODULE_FILE]
        outcomes.append([type(error).__name__, str(error), ours])
report(outcomes)
""")
    assert run.result, "the module was never reached"
    for kind, message, entries in run.result:
        assert [kind, message] == ["ImportError", "cannot import name Celery"]
        assert entries in ([], [4])
    if not STABLE_ABI:
        assert all(entries == [4] for kind, message, entries in run.result)


# A callee that returns a result with an exception set, at each kind of step
# that takes a callee's result: (code run before the import, line).
RESULT_WITH_ERROR = {
    "constructor call": ("celery.Celery = runtime_probe.ResultWithError()", 8),
    "attribute lookup": ("celery.Celery = lambda *args, **kwargs: runtime_probe.ResultWithError()",
                         17),
    "no-argument call": ("celery.Celery.autodiscover_tasks = _testcapi.return_result_with_error",
                         19),
}


@pytest.mark.parametrize("prepare, line", RESULT_WITH_ERROR.values(), ids=list(RESULT_WITH_ERROR))
def test_a_result_with_an_exception_set_fails_its_step(prepare, line):
    run = run_python(ENTRIES + f"""
import _testcapi, celery, runtime_probe
real_class, discover = celery.Celery, celery.Celery.autodiscover_tasks
{prepare}
error, ours, everything = failed_import()
first = {{"exception": type(error).__name__, "cause": type(error.__cause__).__name__,
          "entries": [describe(tb)["line"] for tb in ours]}}
# The failed execution left nothing live: the next import runs the body.
celery.Celery, real_class.autodiscover_tasks = real_class, discover
import quop.celery
report({{"first": first, "retry": [type(quop.celery.app).__name__, celery.calls[-1][0]]}})
""")
    assert run.result["first"] == {"exception": "SystemError", "cause": "ValueError",
                                   "entries": [line]}
    assert run.result["retry"][0] == "Celery"
