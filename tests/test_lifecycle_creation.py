"""Entry point, definition and module creation of quop.celery.

Creation is driven through ctypes with spec-like objects built in the child,
so that every spec attribute can be present, None, absent or raising.
"""
import sys
import textwrap

import pytest

from conftest import run_python
from lifecycle_helpers import INTERPRETER_CHANGE, with_slot_calls


# The slots that declare the module's stance, (slot, whether its value is
# non-null): from 3.12 no sub-interpreters of their own, a null pointer. The
# stable-ABI module of 3.12 has no slot for the GIL, which 3.13 then takes
# as needed (its free-threaded build loads no stable-ABI module).
STANCE_SLOTS = [[3, False]] if sys.version_info >= (3, 12) else []


def test_entry_point_hands_back_one_static_definition(extension_path):
    run = run_python(with_slot_calls(extension_path, """
        import sys
        index = PyModuleDef.from_address(definition).m_index
        again = library.PyInit_celery()
        d = PyModuleDef.from_address(definition)
        slots, i = [], 0
        while True:
            slots.append([d.m_slots[i].slot, bool(d.m_slots[i].value)])
            if not d.m_slots[i].slot:
                break
            i += 1
        report({
            "same": again == definition,
            "index kept": d.m_index == index,
            "type": type(_ctypes.cast(definition, _ctypes.py_object).value).__name__,
            "name": d.m_name.decode(),
            "doc": d.m_doc,
            "size": d.m_size,
            "first method": d.m_methods[0].ml_name,
            "slots": slots,
            "distinct slots": d.m_slots[0].value != d.m_slots[1].value,
            "hooks": [d.m_traverse, d.m_clear, d.m_free],
            "modules": sorted({"quop", "quop.celery", "native_runtime", "celery"} & set(sys.modules)),
        })
    """))
    assert run.result == {
        "same": True,
        "index kept": True,
        "type": "moduledef",  # a definition, not a module
        "name": "celery",
        "doc": None,
        "size": 0,
        "first method": None,
        # create, exec, the stance, terminator
        "slots": [[1, True], [2, True], *STANCE_SLOTS, [0, False]],
        "distinct slots": True,
        "hooks": [None, None, None],
        "modules": [],  # nothing built by either call
    }


# Runs every case in one child; each value is described either by its repr
# or by the spec attribute it is identical to.
SPEC_CASES = """
    import importlib.machinery, sys, types

    LOADER = importlib.machinery.ExtensionFileLoader("quop.celery", EXTENSION)

    class Spec:
        def __init__(self, **attributes):
            self.__dict__.update(attributes)

    def spec_raising(attribute, error, **attributes):
        def fail(self):
            raise error
        return type("RaisingSpec", (Spec,), {attribute: property(fail)})(**attributes)

    ABSENT = object()

    def ordinary(**changes):
        attributes = dict(name="quop.celery", loader=LOADER, origin=EXTENSION, parent="quop",
                          submodule_search_locations=None)
        attributes.update(changes)
        return {k: v for k, v in attributes.items() if v is not ABSENT}

    CASES = {
        "module spec": extension_spec(),
        "origin None": Spec(**ordinary(origin=None)),
        "origin absent": Spec(**ordinary(origin=ABSENT)),
        "origin raises AttributeError": spec_raising("origin", AttributeError("origin"),
                                                     **ordinary(origin=ABSENT)),
        "search locations a list": Spec(**ordinary(submodule_search_locations=["/pkg/celery"])),
        "search locations an empty list": Spec(**ordinary(submodule_search_locations=[])),
        "search locations absent": Spec(**ordinary(submodule_search_locations=ABSENT)),
        "loader and parent None": Spec(**ordinary(loader=None, parent=None)),
        "only a name": Spec(name="quop.celery"),
        "another name": Spec(**ordinary(name="elsewhere.celery", parent="elsewhere")),
    }

    def describe(value, spec):
        if value is None or isinstance(value, str):
            return repr(value)
        for attribute in ("loader", "submodule_search_locations"):
            if value is getattr(spec, attribute, None):
                return "spec." + attribute
        return "unexpected " + type(value).__name__

    results = {}
    for case, spec in CASES.items():
        module = create(spec)
        results[case] = {"type": type(module).__name__,
                         "dict": {k: describe(v, spec) for k, v in vars(module).items()}}
    spec = extension_spec()
    results["fresh each time"] = create(spec) is not create(spec)
    results["registered"] = "quop.celery" in sys.modules
    report(results)
"""

# What a bare module has before anything is copied into it.
BARE = {"__name__": "'quop.celery'", "__doc__": "None", "__package__": "None",
        "__loader__": "None", "__spec__": "None"}
COPIED = dict(BARE, __package__="'quop'", __loader__="spec.loader")
FILE = "the library's path"


@pytest.fixture(scope="module")
def spec_results(extension_path):
    return run_python(with_slot_calls(extension_path, SPEC_CASES)).result


@pytest.mark.parametrize("case, expected", [
    ("module spec", dict(COPIED, __file__=FILE)),
    ("origin None", dict(COPIED, __file__="None")),
    ("origin absent", COPIED),
    ("origin raises AttributeError", COPIED),
    ("search locations a list",
     dict(COPIED, __file__=FILE, __path__="spec.submodule_search_locations")),
    ("search locations an empty list",
     dict(COPIED, __file__=FILE, __path__="spec.submodule_search_locations")),
    ("search locations absent", dict(COPIED, __file__=FILE)),
    ("loader and parent None", dict(BARE, __file__=FILE)),
    ("only a name", BARE),
    ("another name",
     dict(COPIED, __name__="'elsewhere.celery'", __package__="'elsewhere'", __file__=FILE)),
])
def test_creation_copies_the_spec_attributes(spec_results, extension_path, case, expected):
    expected = {key: repr(str(extension_path)) if value == FILE else value
                for key, value in expected.items()}
    assert spec_results[case] == {"type": "module", "dict": expected}


def test_creation_alone_neither_keeps_nor_registers_the_module(spec_results):
    assert spec_results["fresh each time"] is True
    assert spec_results["registered"] is False


def test_a_failing_spec_attribute_fails_creation_and_releases_the_module(extension_path):
    run = run_python(with_slot_calls(extension_path, """
        import importlib.machinery, sys

        LOADER = importlib.machinery.ExtensionFileLoader("quop.celery", EXTENSION)

        def spec_raising(attribute):
            values = dict(name="quop.celery", loader=LOADER, origin=EXTENSION, parent="quop",
                          submodule_search_locations=None)
            del values[attribute]
            def fail(self):
                raise ValueError("no " + attribute)
            spec = type("RaisingSpec", (), {attribute: property(fail)})()
            spec.__dict__.update(values)
            return spec

        results = {}
        for attribute in ("loader", "origin", "parent", "submodule_search_locations"):
            spec = spec_raising(attribute)
            before = sys.getrefcount(LOADER)
            try:
                create(spec)
                outcome = ["created"]
            except Exception as error:
                outcome = [type(error).__name__, str(error)]
            # The half-built module held the loader; releasing it gives that back.
            outcome.append(sys.getrefcount(LOADER) - before)
            results[attribute] = outcome

        # The create slot alone, with a spec the interpreter would refuse first.
        create_slot = raw_slot(PY_MOD_CREATE, _ctypes.py_object)
        try:
            create_slot(type("NamelessSpec", (), {"loader": LOADER})(), definition)
            results["no name"] = ["created"]
        except Exception as error:
            results["no name"] = [type(error).__name__, "'name'" in str(error)]
        results["afterwards"] = type(create(importlib.machinery.ModuleSpec(
            "quop.celery", LOADER, origin=EXTENSION))).__name__
        report(results)
    """))
    assert run.result == {
        "loader": ["ValueError", "no loader", 0],
        "origin": ["ValueError", "no origin", 0],
        "parent": ["ValueError", "no parent", 0],
        "submodule_search_locations": ["ValueError", "no submodule_search_locations", 0],
        "no name": ["AttributeError", True],
        "afterwards": "module",
    }


def test_reimport_gives_back_the_live_module_without_running_it_again(extension_path):
    run = run_python(with_slot_calls(extension_path, """
        import importlib, os, sys
        import celery
        import quop.celery as first
        calls = len(celery.calls)
        file, loader = first.__file__, first.__loader__
        del os.environ["DJANGO_SETTINGS_MODULE"]

        del sys.modules["quop.celery"]
        second = importlib.import_module("quop.celery")
        del sys.modules["quop.celery"], sys.modules["quop"]
        third = importlib.import_module("quop.celery")

        # While it is live, any spec gives the same module and nothing is copied.
        class Spec:
            name, loader, origin, parent = "elsewhere", None, "/elsewhere.so", "elsewhere"
            submodule_search_locations = ["/elsewhere"]
        fourth = create(Spec())
        report({
            "same": [second is first, third is first, fourth is first],
            "registered": sys.modules["quop.celery"] is first,
            "body runs": len(celery.calls) - calls,
            "environment": os.environ.get("DJANGO_SETTINGS_MODULE"),
            "attributes kept": [first.__name__ == "quop.celery", first.__file__ == file,
                                first.__loader__ is loader, first.__package__ == "quop",
                                not hasattr(first, "__path__")],
        })
    """))
    assert run.result == {
        "same": [True, True, True],
        "registered": True,
        "body runs": 0,
        "environment": None,
        "attributes kept": [True, True, True, True, True],
    }


# Runs in a sub-interpreter and writes what its import gave to a pipe.
SUBINTERPRETER_IMPORT = """
import json, os
try:
    import quop.celery
    outcome = ["imported", hasattr(quop.celery, "app")]
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
os.write(WRITE_END, json.dumps(outcome).encode())
"""


def subinterpreter_child(extension_path, *steps):
    """Child code with import_in_subinterpreter() defined, then the steps in order."""
    helper = f"""
        import json, os, sys
        import _testcapi

        def import_in_subinterpreter(before=""):
            read_end, write_end = os.pipe()
            code = before + {SUBINTERPRETER_IMPORT!r}.replace("WRITE_END", str(write_end))
            _testcapi.run_in_subinterp(code)
            os.close(write_end)
            with os.fdopen(read_end) as pipe:
                return json.loads(pipe.read())
    """
    return with_slot_calls(extension_path, "".join(textwrap.dedent(s) for s in (helper,) + steps))


MAIN_INTERPRETER_FIRST = {
    "an import": """
        import quop.celery
    """,
    "an import failing in the body": """
        import celery
        celery._fail_at = "init"
        try:
            import quop.celery
        except celery.StandInFailure:
            pass
        celery._fail_at = ""
    """,
    "a creation that failed": """
        class Spec:
            name = "quop.celery"
            @property
            def loader(self):
                raise ValueError("no loader")
        try:
            create(Spec())
        except ValueError:
            pass
    """,
    "a creation without execution": """
        create(extension_spec())
    """,
}


@pytest.mark.parametrize("first_in_main", MAIN_INTERPRETER_FIRST)
def test_a_sub_interpreter_is_refused_after_the_main_interpreter_created_the_module(
        extension_path, first_in_main):
    # The main interpreter holds the module from its first creation on, even
    # when that import failed.
    pytest.importorskip("_testcapi")
    run = run_python(subinterpreter_child(extension_path, MAIN_INTERPRETER_FIRST[first_in_main], """
        in_subinterpreter = import_in_subinterpreter()
        # The refusal changed nothing: the main interpreter still imports it.
        sys.modules.pop("quop.celery", None)
        sys.modules.pop("quop", None)
        import quop.celery
        report({"subinterpreter": in_subinterpreter,
                "main afterwards": type(quop.celery.app).__name__})
    """))
    assert run.result == {"subinterpreter": ["ImportError", INTERPRETER_CHANGE],
                          "main afterwards": "Celery"}


# A sub-interpreter sharing the main interpreter's allocator, as a legacy
# one does, that lives until destroy() is called.
LIVE_SUBINTERPRETER = """
    try:
        import _interpreters as interpreters
        def new_interpreter():
            return interpreters.create("legacy")
    except ImportError:
        import _xxsubinterpreters as interpreters
        def new_interpreter():
            if sys.version_info >= (3, 12):
                return interpreters.create(isolated=False)
            return interpreters.create()

    def import_in(interpreter, before=""):
        read_end, write_end = os.pipe()
        code = before + {code!r}.replace("WRITE_END", str(write_end))
        interpreters.run_string(interpreter, code)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            return json.loads(pipe.read())

    def import_in_main():
        sys.modules.pop("quop.celery", None)
        sys.modules.pop("quop", None)
        try:
            import quop.celery
            return ["imported", hasattr(quop.celery, "app")]
        except ImportError as error:
            return [type(error).__name__, str(error)]
""".format(code=SUBINTERPRETER_IMPORT)

FAIL_IN_BODY = "import celery\ncelery._fail_at = 'init'\n"


def test_a_sub_interpreter_holds_the_module_while_it_lives(extension_path):
    pytest.importorskip("_testcapi")
    run = run_python(subinterpreter_child(extension_path, LIVE_SUBINTERPRETER, """
        first = new_interpreter()
        in_first = import_in(first)
        main_while_it_lives = import_in_main()
        second = new_interpreter()
        in_second = import_in(second)
        interpreters.destroy(second)
        interpreters.destroy(first)
        report({"first": in_first, "main": main_while_it_lives, "second": in_second,
                "main once it is gone": import_in_main()})
    """))
    refused = ["ImportError", INTERPRETER_CHANGE]
    assert run.result == {"first": ["imported", True], "main": refused, "second": refused,
                          "main once it is gone": ["imported", True]}


def test_a_sub_interpreter_whose_import_failed_holds_the_module_until_it_ends(extension_path):
    # Its failed import keeps what it made until it ends, then releases it
    # there (the sanitized run sees a leak otherwise).
    pytest.importorskip("_testcapi")
    run = run_python(subinterpreter_child(
        extension_path, LIVE_SUBINTERPRETER, f"FAIL_IN_BODY = {FAIL_IN_BODY!r}\n", """
        sub = new_interpreter()
        in_sub = import_in(sub, FAIL_IN_BODY)
        main_while_it_lives = import_in_main()
        in_sub_again = import_in(sub, "import celery\\ncelery._fail_at = ''\\n")
        interpreters.destroy(sub)
        report({"sub": in_sub, "main": main_while_it_lives, "sub again": in_sub_again,
                "main once it is gone": import_in_main()})
    """))
    assert run.result == {"sub": ["StandInFailure", "init"],
                          "main": ["ImportError", INTERPRETER_CHANGE],
                          "sub again": ["imported", True],
                          "main once it is gone": ["imported", True]}


# A sub-interpreter whose import failed, and which is gone, either way one
# can end: nothing of it keeps the main interpreter from importing.
FAILED_IN_A_SUBINTERPRETER_NOW_GONE = {
    "destroyed": """
        sub = new_interpreter()
        in_sub = import_in(sub, FAIL_IN_BODY)
        interpreters.destroy(sub)
    """,
    "ended by run_in_subinterp": """
        in_sub = import_in_subinterpreter(FAIL_IN_BODY)
    """,
}


@pytest.mark.parametrize("ended", FAILED_IN_A_SUBINTERPRETER_NOW_GONE)
def test_a_sub_interpreters_failed_import_leaves_the_main_interpreter_free_once_it_is_gone(
        extension_path, ended):
    pytest.importorskip("_testcapi")
    run = run_python(subinterpreter_child(
        extension_path, LIVE_SUBINTERPRETER, f"FAIL_IN_BODY = {FAIL_IN_BODY!r}\n",
        FAILED_IN_A_SUBINTERPRETER_NOW_GONE[ended], """
        report({"sub": in_sub, "main": import_in_main(), "main again": import_in_main()})
    """))
    assert run.result == {"sub": ["StandInFailure", "init"], "main": ["imported", True],
                          "main again": ["imported", True]}


def test_re_creation_in_every_order_keeps_the_live_modules_state_block_sound(extension_path):
    # The block a re-import makes the interpreter forget is released; one the
    # module still holds never is (the sanitized run sees a wrong release).
    run = run_python(with_slot_calls(extension_path, """
        import ctypes, importlib, sys
        import quop.celery as live
        get_state = ctypes.pythonapi.PyModule_GetState
        get_state.restype, get_state.argtypes = ctypes.c_void_p, [ctypes.py_object]
        create_slot = raw_slot(PY_MOD_CREATE, _ctypes.py_object)
        blocks = []
        for step in ["raw create", "create", "create", "execute", "raw create", "raw create",
                     "execute", "import", "create", "import"]:
            if step == "raw create":
                created = create_slot(extension_spec(), definition)
            elif step == "create":
                created = create(extension_spec())
            elif step == "execute":
                created = live if execute(live) == 0 else None
            else:
                del sys.modules["quop.celery"]
                created = importlib.import_module("quop.celery")
            blocks.append([created is live, bool(get_state(live))])
        report(blocks)
    """))
    # A creation through the interpreter leaves the module without a block
    # until it is executed again.
    assert run.result == [[True, True], [True, False], [True, False], [True, True],
                          [True, True], [True, True], [True, True], [True, True],
                          [True, False], [True, True]]


@pytest.mark.skipif(sys.version_info < (3, 12),
                    reason="sub-interpreters with their own state and checks come with 3.12")
def test_an_isolated_sub_interpreter_is_refused_by_the_interpreter_itself():
    # The definition declares that the module supports no sub-interpreter of
    # its own, so the interpreter refuses before creation: the guard never
    # sees it, and the main interpreter imports the module afterwards.
    run = run_python(f"""
        import json, os, sys
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        read_end, write_end = os.pipe()
        code = {SUBINTERPRETER_IMPORT!r}.replace("WRITE_END", str(write_end))
        isolated = interpreters.create()
        interpreters.run_string(isolated, code)
        interpreters.destroy(isolated)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            in_subinterpreter = json.loads(pipe.read())
        import quop.celery
        report({{"subinterpreter": in_subinterpreter,
                "main afterwards": type(quop.celery.app).__name__}})
    """)
    assert run.result == {
        "subinterpreter": ["ImportError",
                           "module quop.celery does not support loading in subinterpreters"],
        "main afterwards": "Celery",
    }


def test_a_deleted_life_mark_forgets_nothing_of_a_live_interpreter(extension_path):
    # Only an interpreter that finalises ends a life: the mark deleted from
    # its storage while the body runs, and again after the import, leaves
    # the live module the one that creation gives back, its body run once.
    run = run_python(with_slot_calls(extension_path, """
        import ctypes, importlib, sys
        import celery
        _api.PyInterpreterState_Main.restype = ctypes.c_void_p
        _api.PyInterpreterState_GetDict.restype = ctypes.c_void_p
        _api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]

        def delete_mark():
            # A borrowed reference: ctypes would release one it took as new.
            address = _api.PyInterpreterState_GetDict(_api.PyInterpreterState_Main())
            storage = ctypes.cast(address, ctypes.py_object).value
            del storage["quop.celery: the life of this interpreter"]

        module = create(extension_spec())
        during_body = []
        construct = celery.Celery.__init__
        def deleting_the_mark(self, *args, **kwargs):
            construct(self, *args, **kwargs)
            delete_mark()
            during_body.append(create(extension_spec()) is module)
        celery.Celery.__init__ = deleting_the_mark
        execute(module)
        celery.Celery.__init__ = construct

        delete_mark()
        del sys.modules["quop.celery"]
        report({"during body": during_body,
                "after": importlib.import_module("quop.celery") is module,
                "bodies run": [call[0] for call in celery.calls].count("init")})
    """))
    assert run.result == {"during body": [True], "after": True, "bodies run": 1}
