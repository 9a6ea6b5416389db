"""The module's text constants, seen through the very objects it hands out.

The child records every name and value the module passes to the stand-in
celery, to os and os.environ, to the import system and to its own module
dictionary, then reports for each text whether those objects are interned
and carry their hash. Interning is read twice: by identity with what
sys.intern gives for a fresh copy of the text (never the recorded object
itself, which sys.intern would intern on the spot), and from the interned
bits of the object's header.
"""
import sys

import pytest

from conftest import run_python

# The interned bits of a string the module interned: mortal (1) up to 3.11.
# From 3.12 the interpreter decides: 3.12 makes every interned string
# immortal (2), 3.13 keeps the module's mortal unless the interpreter had
# already interned that text for good (2, or 3 for its static strings).
INTERNED_STATES = [1] if sys.version_info < (3, 12) else [1, 2, 3]

OBSERVE_CONSTANTS = """
    import ctypes, sys, types

    # CPython 3.8 to 3.13 on a 64-bit build: PyASCIIObject's hash, then its state bits.
    HASH_OFFSET, STATE_OFFSET = 24, 32

    def header(text):
        state = ctypes.c_uint32.from_address(id(text) + STATE_OFFSET).value
        cached_hash = ctypes.c_ssize_t.from_address(id(text) + HASH_OFFSET).value
        return state & 3, cached_hash

    seen = {}  # text -> the distinct objects with that text, each with its header
    def saw(text):
        if not isinstance(text, str):
            return
        first_sight = header(text)  # before the lookup below hashes it
        objects = seen.setdefault(text, [])
        if all(text is not known for known, _ in objects):
            objects.append((text, first_sight))

    class NameSpy:
        def find_spec(self, name, path=None, target=None):
            if name == "celery":  # the import system derives others, such as "quop"
                saw(name)

    class RecordingModule(types.ModuleType):
        def __getattribute__(self, name):
            saw(name)
            return super().__getattribute__(name)

    class RecordingEnviron:
        def __init__(self, environ):
            object.__setattr__(self, "environ", environ)
        def __getattribute__(self, name):
            saw(name)
            return object.__getattribute__(self, name)
        def __getattr__(self, name):
            return getattr(object.__getattribute__(self, "environ"), name)
        def setdefault(self, key, value):
            saw(key)
            saw(value)
            return object.__getattribute__(self, "environ").setdefault(key, value)

    import os
    sys.meta_path.insert(0, NameSpy())  # sees "celery", which is not imported yet
    os.__class__ = RecordingModule
    real_environ = os.environ
    os.environ = RecordingEnviron(real_environ)

    def record_application(package):
        # Run as the package finishes loading, before the module fetches Celery.
        package.__class__ = RecordingModule
        class Celery(package.Celery):
            def __getattribute__(self, name):
                saw(name)
                return super().__getattribute__(name)
        package.Celery = Celery

    import importlib.machinery
    class ExecHook(importlib.machinery.PathFinder):
        @classmethod
        def find_spec(cls, name, path=None, target=None):
            if name != "celery":
                return None
            spec = super().find_spec(name, path, target)
            run = spec.loader.exec_module
            def exec_module(module):
                run(module)
                record_application(module)
            spec.loader.exec_module = exec_module
            return spec
    sys.meta_path.insert(1, ExecHook)

    import quop.celery as module

    os.environ = real_environ
    os.__class__ = types.ModuleType
    import celery

    (_, init_args, init_kwargs), (_, config_args, config_kwargs), _ = celery.calls
    routes = init_kwargs["task_routes"]
    for value in [*init_args, *init_kwargs, *routes, *config_args, *config_kwargs,
                  *config_kwargs.values(), *vars(module)]:
        saw(value)
    for route in routes.values():
        for key, value in route.items():
            saw(key)
            saw(value)

    quop_values = [route["queue"] for route in routes.values()]
    report({
        "texts": {
            text: [[text_object is sys.intern("".join(list(text))), state, cached == hash(text)]
                   for text_object, (state, cached) in objects]
            for text, objects in seen.items()
        },
        "one quop": all(value is init_args[0] for value in quop_values) and len(quop_values) == 3,
    })
"""

INTERNED = ["CELERY", "Celery", "DJANGO_SETTINGS_MODULE", "app", "autodiscover_tasks", "celery",
            "config_from_object", "delete_path", "download", "environ", "namespace", "os",
            "queue", "quop", "setdefault", "task_routes", "__test__", "unzip"]
PLAIN = ["django.conf:settings", "quop.settings"]


@pytest.fixture(scope="module")
def observed():
    return run_python(OBSERVE_CONSTANTS).result


@pytest.mark.parametrize("text", INTERNED)
def test_names_and_keys_are_the_interpreters_interned_strings(observed, text):
    # Every object seen with this text is the interned one: a stray copy
    # from the module would show up as a second, non-interned object.
    [[interned, state, hashed]] = observed["texts"][text]
    assert interned and hashed
    assert state in INTERNED_STATES


@pytest.mark.parametrize("text", PLAIN)
def test_values_with_dots_or_colons_are_plain_strings_with_their_hash_cached(observed, text):
    assert observed["texts"][text] == [[False, 0, True]]


def test_every_route_sends_to_the_application_name_object(observed):
    assert observed["one quop"] is True


def test_the_option_name_on_the_shared_runtime_module_is_interned():
    # Only a failure reads the option; its name becomes the key on the module.
    run = run_python("""
        import ctypes, sys
        import celery
        celery._fail_at = "init"
        try:
            import quop.celery
        except celery.StandInFailure:
            pass
        keys = [k for k in vars(sys.modules["native_runtime"]) if k == "cline_in_traceback"]
        report([[k is sys.intern("".join(list(k))), ctypes.c_uint32.from_address(id(k) + 32).value & 3]
                for k in keys])
    """)
    [[interned, state]] = run.result
    assert interned
    assert state in INTERNED_STATES
