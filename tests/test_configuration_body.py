"""What importing quop.celery does: its calls into Celery, its globals, and
how each statement fails.

The recording stand-in for `celery` shows every call with the very objects
passed. Failure cases execute the module from its file themselves, so that
they keep the module object the failed execution leaves behind.
"""
import pytest

from conftest import FIXTURES, run_python

SOURCE_FILE = "quop\\celery.py"
FUNCTION_NAME = "init quop.celery"

BODY_HARNESS = """
import builtins, importlib, importlib.util, os, sys, traceback, types
real_os = os
BODY_GLOBALS = ("os", "Celery", "app", "__test__")
raised = None

def execute():
    \"\"\"Creates and executes quop.celery; returns the module and what it raised.\"\"\"
    spec = importlib.util.spec_from_file_location("quop.celery", EXTENSION)
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    except BaseException as error:
        return module, error
    return module, None

def body():
    return vars(sys.modules["quop.celery"])

def fail_in(method):
    \"\"\"The stand-in's method records its call, then raises `raised`.\"\"\"
    global raised
    import celery
    raised = RuntimeError("failed in " + method)
    original = getattr(celery.Celery, method)
    def failing(self, *args, **kwargs):
        original(self, *args, **kwargs)
        raise raised
    setattr(celery.Celery, method, failing)

def celery_with_hook(exception, package=False):
    \"\"\"A celery module in the module table whose attribute hook raises exception.\"\"\"
    global raised
    raised = exception
    def hook(name):
        raise raised
    module = types.ModuleType("celery")
    if package:
        module.__path__ = []
    module.__getattr__ = hook
    sys.modules["celery"] = module

def during(statement, action):
    \"\"\"Runs action() once while the body runs the statement.\"\"\"
    import celery
    done = []
    def once():
        if not done:
            done.append(True)
            action()
    if statement == "from celery import Celery":
        celery_class = vars(celery).pop("Celery")
        def __getattr__(name):
            if name != "Celery":
                raise AttributeError(name)
            once()
            return celery_class
        celery.__getattr__ = __getattr__
    elif statement == "os.environ.setdefault":
        class Environ(dict):
            def setdefault(self, key, value):
                once()
                return dict.setdefault(self, key, value)
        os.environ = Environ(os.environ)
    elif statement == "app.config_from_object":
        original = celery.Celery.config_from_object
        def config_from_object(self, *args, **kwargs):
            original(self, *args, **kwargs)
            once()
        celery.Celery.config_from_object = config_from_object
    else:
        raise ValueError(statement)

def module_entries(error):
    \"\"\"The traceback entries of the module itself, each as [line, function].\"\"\"
    # Without the source lines, which need the os module that a case removed.
    entries = traceback.StackSummary.extract(traceback.walk_tb(error.__traceback__),
                                             lookup_lines=False)
    return [[entry.lineno, entry.name] for entry in entries
            if entry.filename == "quop\\\\celery.py"]

def outcome(module, error):
    namespace = vars(module)
    standin = sys.modules.get("celery")
    result = {
        "globals": [name for name in BODY_GLOBALS if name in namespace],
        "calls": [call[0] for call in getattr(standin, "__dict__", {}).get("calls", ())],
        "settings module": getattr(real_os, "environ", {}).get("DJANGO_SETTINGS_MODULE"),
    }
    if error is not None:
        result.update(error=type(error).__name__, message=str(error),
                      entries=module_entries(error))
        if raised is not None:
            result["same exception"] = error is raised
    return result
"""


def body_snippet(extension_path, code):
    return f"EXTENSION = {str(extension_path)!r}\n" + BODY_HARNESS + code


def test_the_body_calls_celery_with_exactly_these_arguments_in_this_order():
    run = run_python("""
import os, sys
import quop.celery as module
import celery
(init, init_args, init_kwargs), (config, config_args, config_kwargs), \\
    (discover, discover_args, discover_kwargs) = celery.calls
routes = init_kwargs["task_routes"]
entries = list(routes.values())
quops = [init_args[0]] + [entry["queue"] for entry in entries]
report({
    "methods": [init, config, discover],
    "init args": list(init_args),
    "init keywords": list(init_kwargs),
    "routes": list(routes.items()),
    "routes and entries are plain dicts": all(type(o) is dict for o in [routes] + entries),
    "entries are distinct": len({id(entry) for entry in entries}),
    "one quop object": len({id(quop) for quop in quops}),
    "config": [list(config_args), config_kwargs],
    "discover": [list(discover_args), discover_kwargs],
})
""")
    assert run.result == {
        "methods": ["init", "config_from_object", "autodiscover_tasks"],
        "init args": ["quop"],
        "init keywords": ["task_routes"],
        "routes": [["unzip", {"queue": "quop"}], ["delete_path", {"queue": "quop"}],
                   ["download", {"queue": "quop"}]],
        "routes and entries are plain dicts": True,
        "entries are distinct": 3,
        "one quop object": 1,
        "config": [["django.conf:settings"], {"namespace": "CELERY"}],
        "discover": [[], {}],
    }


def test_the_body_leaves_os_celery_app_and_test_in_the_module_and_nothing_else():
    run = run_python("""
import os, sys
import quop.celery as module
import celery
namespace = vars(module)
report({
    "names": sorted(namespace),
    "os": namespace["os"] is os,
    "Celery": namespace["Celery"] is celery.Celery,
    "app": type(namespace["app"]) is celery.Celery and namespace["app"].main == "quop",
    "__test__": [type(namespace["__test__"]).__name__, namespace["__test__"]],
    "registered": sys.modules["quop.celery"] is module,
})
""")
    assert run.result == {
        "names": sorted(["__name__", "__doc__", "__package__", "__loader__", "__spec__",
                         "__file__", "__builtins__", "os", "Celery", "app", "__test__"]),
        "os": True, "Celery": True, "app": True, "__test__": ["dict", {}], "registered": True,
    }


@pytest.mark.parametrize("before, after", [
    (None, "quop.settings"),
    ("elsewhere.settings", "elsewhere.settings"),
    ("", ""),
], ids=["unset", "set", "set but empty"])
def test_django_settings_module_is_defaulted_before_the_app_only_when_unset(before, after):
    # Celery installs its Django fixup only if the variable is set when the
    # application is made, so the value at construction is the one that counts.
    env = {} if before is None else {"DJANGO_SETTINGS_MODULE": before}
    run = run_python("""
import os
import celery
at_construction = []
class Recording(celery.Celery):
    def __init__(self, *args, **kwargs):
        at_construction.append(os.environ.get("DJANGO_SETTINGS_MODULE"))
        super().__init__(*args, **kwargs)
celery.Celery = Recording
import quop.celery
report([at_construction, os.environ.get("DJANGO_SETTINGS_MODULE")])
""", env=env)
    assert run.result == [[after], after]


# Each statement failing in turn. "globals" are the body's globals left in
# the failed module, "calls" what the stand-in saw, "settings module" the
# variable afterwards; "line" is the one of the traceback entry the failure adds.
FAILURES = {
    "os cannot be imported": dict(
        prepare="sys.modules['os'] = None",
        error="ModuleNotFoundError", message="import of os halted; None in sys.modules",
        line=3, globals=[], calls=[], settings=None),
    "celery is not installed": dict(
        fixture="no_celery",
        prepare="sys.path[:] = [p for p in sys.path if 'site-packages' not in p]\n"
                "importlib.invalidate_caches()",
        error="ModuleNotFoundError", message="No module named 'celery'",
        line=4, globals=["os"], calls=[], settings=None),
    "celery fails to import": dict(
        packages={"celery/__init__.py": "raise LookupError('celery is broken')\n"},
        error="LookupError", message="celery is broken",
        line=4, globals=["os"], calls=[], settings=None),
    "celery has no Celery": dict(
        packages={"celery/__init__.py": '"""No application class here."""\n'},
        error="ImportError", message="cannot import name Celery",
        line=4, globals=["os"], calls=[], settings=None),
    "attribute hook of a celery module raising KeyError": dict(
        prepare="celery_with_hook(KeyError('Celery'))",
        error="KeyError", message="'Celery'", same=True,
        line=4, globals=["os"], calls=[], settings=None),
    # A package's from-list is checked by the import system itself.
    "attribute hook of a celery package raising KeyError": dict(
        prepare="celery_with_hook(KeyError('Celery'), package=True)",
        error="KeyError", message="'Celery'", same=True,
        line=4, globals=["os"], calls=[], settings=None),
    "attribute hook raising an AttributeError subclass": dict(
        prepare="class Missing(AttributeError): pass\n"
                "celery_with_hook(Missing('Celery'))",
        error="ImportError", message="cannot import name Celery", same=False,
        line=4, globals=["os"], calls=[], settings=None),
    "os has no environ": dict(
        prepare="import celery\ndel os.environ",
        error="AttributeError", message="module 'os' has no attribute 'environ'",
        line=6, globals=["os", "Celery"], calls=[], settings=None),
    "setdefault raising": dict(
        prepare="raised = OSError('environment is read-only')\n"
                "class Environ(dict):\n"
                "    def setdefault(self, key, value): raise raised\n"
                "os.environ = Environ(os.environ)",
        error="OSError", message="environment is read-only", same=True,
        line=6, globals=["os", "Celery"], calls=[], settings=None),
    "constructor raising": dict(
        prepare="fail_in('__init__')",
        error="RuntimeError", message="failed in __init__", same=True,
        line=8, globals=["os", "Celery"], calls=["init"], settings="quop.settings"),
    "constructor not callable": dict(
        prepare="import celery\ncelery.Celery = 42",
        error="TypeError", message="'int' object is not callable",
        line=8, globals=["os", "Celery"], calls=[], settings="quop.settings"),
    "config_from_object raising": dict(
        prepare="fail_in('config_from_object')",
        error="RuntimeError", message="failed in config_from_object", same=True,
        line=17, globals=["os", "Celery", "app"], calls=["init", "config_from_object"],
        settings="quop.settings"),
    "config_from_object missing": dict(
        prepare="import celery\ndel celery.Celery.config_from_object",
        error="AttributeError",
        message="'Celery' object has no attribute 'config_from_object'",
        line=17, globals=["os", "Celery", "app"], calls=["init"], settings="quop.settings"),
    "autodiscover_tasks raising": dict(
        prepare="fail_in('autodiscover_tasks')",
        error="RuntimeError", message="failed in autodiscover_tasks", same=True,
        line=19, globals=["os", "Celery", "app"],
        calls=["init", "config_from_object", "autodiscover_tasks"], settings="quop.settings"),
    "autodiscover_tasks missing": dict(
        prepare="import celery\ndel celery.Celery.autodiscover_tasks",
        error="AttributeError",
        message="'Celery' object has no attribute 'autodiscover_tasks'",
        line=19, globals=["os", "Celery", "app"], calls=["init", "config_from_object"],
        settings="quop.settings"),
    "autodiscover_tasks not callable": dict(
        prepare="import celery\ncelery.Celery.autodiscover_tasks = 0",
        error="TypeError", message="'int' object is not callable",
        line=19, globals=["os", "Celery", "app"], calls=["init", "config_from_object"],
        settings="quop.settings"),
    # Globals are read from the module at each statement, never kept from an
    # earlier one.
    "os removed while Celery is imported": dict(
        prepare="during('from celery import Celery', lambda: body().pop('os'))",
        error="NameError", message="name 'os' is not defined",
        line=6, globals=["Celery"], calls=[], settings=None),
    "Celery removed while the variable is defaulted": dict(
        prepare="during('os.environ.setdefault', lambda: body().pop('Celery'))",
        error="NameError", message="name 'Celery' is not defined",
        line=8, globals=["os"], calls=[], settings="quop.settings"),
    "app removed while it is configured": dict(
        prepare="during('app.config_from_object', lambda: body().pop('app'))",
        error="NameError", message="name 'app' is not defined",
        line=19, globals=["os", "Celery"], calls=["init", "config_from_object"],
        settings="quop.settings"),
}


@pytest.mark.parametrize("case", FAILURES.values(), ids=list(FAILURES))
def test_a_failing_statement_stops_the_body_and_keeps_what_it_stored(
        case, extension_path, tmp_path):
    for relative, text in case.get("packages", {}).items():
        (tmp_path / relative).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / relative).write_text(text)
    run = run_python(body_snippet(extension_path, case.get("prepare", "") + """
module, error = execute()
report(outcome(module, error))
"""), fixture=case.get("fixture", "recording_celery"), extra_path=[tmp_path])
    expected = {
        "globals": case["globals"], "calls": case["calls"], "settings module": case["settings"],
        "error": case["error"], "message": case["message"],
        "entries": [[case["line"], FUNCTION_NAME]],
    }
    if "same" in case:
        expected["same exception"] = case["same"]
    assert run.result == expected


# Globals changed between statements, with the body going on: each later
# statement sees the module as it is then.
CHANGED_GLOBALS = {
    "os replaced while Celery is imported": (
        "class Environ(dict):\n"
        "    def setdefault(self, key, value): seen.append([key, value])\n"
        "replacement = types.SimpleNamespace(environ=Environ())\n"
        "during('from celery import Celery', lambda: body().update(os=replacement))",
        "[seen, module.os is replacement]",
        [[["DJANGO_SETTINGS_MODULE", "quop.settings"]], True], None),
    "Celery replaced while the variable is defaulted": (
        "import celery\n"
        "class Replacement(celery.Celery):\n"
        "    pass\n"
        "during('os.environ.setdefault', lambda: body().update(Celery=Replacement))",
        "[type(module.app).__name__, module.Celery is Replacement]",
        ["Replacement", True], "quop.settings"),
    "app replaced while it is configured": (
        "class Replacement:\n"
        "    def autodiscover_tasks(self): seen.append('replacement discovers')\n"
        "replacement = Replacement()\n"
        "during('app.config_from_object', lambda: body().update(app=replacement))",
        "[seen, module.app is replacement]",
        [["replacement discovers"], True], "quop.settings"),
    "app removed while it is configured, with a builtin app": (
        "class Builtin:\n"
        "    def autodiscover_tasks(self): seen.append('builtin discovers')\n"
        "builtins.app = Builtin()\n"
        "during('app.config_from_object', lambda: body().pop('app'))",
        "[seen, 'app' in vars(module)]",
        [["builtin discovers"], False], "quop.settings"),
    "builtins of the same names": (
        "class Decoy:\n"
        "    def __getattr__(self, name): seen.append(name)\n"
        "builtins.os = builtins.Celery = builtins.app = Decoy()\n",
        "seen",
        [], "quop.settings"),
}


@pytest.mark.parametrize("prepare, shown, expected, settings", CHANGED_GLOBALS.values(),
                         ids=list(CHANGED_GLOBALS))
def test_each_statement_reads_the_globals_as_they_are_then(
        prepare, shown, expected, settings, extension_path):
    run = run_python(body_snippet(extension_path, "seen = []\n" + prepare + f"""
module, error = execute()
report([outcome(module, error), {shown}])
"""))
    result, shown_value = run.result
    assert "error" not in result, result
    assert result["settings module"] == settings
    assert shown_value == expected


def test_a_failed_import_raises_the_statements_own_exception_from_the_import():
    run = run_python("""
import sys, traceback
import celery
try:
    import quop.celery
except celery.StandInFailure as error:
    entries = [[entry.filename, entry.lineno, entry.name]
               for entry in traceback.extract_tb(error.__traceback__)]
    report({"args": list(error.args), "entries": entries,
            "left in the module table": "quop.celery" in sys.modules,
            "calls": [call[0] for call in celery.calls]})
""", env={"STANDIN_CELERY_FAIL": "init"})
    entries = run.result.pop("entries")
    assert run.result == {"args": ["init"], "left in the module table": False, "calls": ["init"]}
    # The module's entry sits between the import statement's frames and the
    # constructor's own.
    files = [entry[0] for entry in entries]
    assert [SOURCE_FILE, 8, FUNCTION_NAME] in entries
    assert files.index(SOURCE_FILE) < files.index(str(FIXTURES / "recording_celery" / "celery"
                                                       / "__init__.py"))


DJANGO_PROJECT = FIXTURES / "django_probe_project"


def test_with_the_real_celery_and_django_the_app_routes_and_reads_the_settings():
    run = run_python("""
import os, sys
import quop.celery
app = quop.celery.app
router = app.amqp.router
queues = {name: router.route({}, name)["queue"].name
          for name in ("unzip", "delete_path", "download", "something_else")}
discovered_before_start = "probe_tasks.tasks" in sys.modules
import django
django.setup()
# What a worker does at start: the discovery asked for at import runs now.
app.loader.import_default_modules()
report({
    "main": app.main,
    "class": type(app).__module__ + "." + type(app).__name__,
    "queues": queues,
    "broker": app.conf.broker_url,
    "default queue": app.conf.task_default_queue,
    "settings module": os.environ["DJANGO_SETTINGS_MODULE"],
    "discovery waits for the worker": not discovered_before_start,
    "discovered": "probe.ping" in app.tasks,
})
""", fixture=None, extra_path=[DJANGO_PROJECT], env={"DJANGO_SETTINGS_MODULE": "probe_settings"})
    assert run.result == {
        "main": "quop",
        "class": "celery.app.base.Celery",
        "queues": {"unzip": "quop", "delete_path": "quop", "download": "quop",
                   "something_else": "probe-default"},
        "broker": "memory://",
        "default queue": "probe-default",
        "settings module": "probe_settings",
        "discovery waits for the worker": True,
        "discovered": True,
    }
