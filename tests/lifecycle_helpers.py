"""Snippets shared by the lifecycle tests.

`with_slot_calls(path, code)` prefixes a child's code with a loader of the
built library through ctypes: the child can then call the module's entry
point and slots itself, creating the module from any spec-like object or
executing it on any module object, with no import system in between.
"""
import json
import textwrap

INTERPRETER_CHANGE = ("Interpreter change detected - this module can only be loaded into one "
                      "interpreter per process.")
REINITIALISATION = "Module 'celery' has already been imported. Re-initialisation is not supported."
FUNCTION_NAME = "init quop.celery"
SOURCE_FILE = "quop\\celery.py"



def key_comparing_once_with_an_error(text):
    """Child code: class CollidingKey, whose instances hash as text does and
    whose first comparison raises LookupError("compared"); later ones return
    False. A dictionary holding one fails a lookup of text once."""
    return textwrap.dedent(f"""
        class CollidingKey:
            raised = 0
            def __hash__(self):
                return hash({text!r})
            def __eq__(self, other):
                if not type(self).raised:
                    type(self).raised += 1
                    raise LookupError("compared")
                return False
    """)


_SLOT_CALLS = r'''
import ctypes as _ctypes

EXTENSION = {path}
PY_MOD_CREATE, PY_MOD_EXEC = 1, 2
PYTHON_API_VERSION = 1013

class PyMethodDef(_ctypes.Structure):
    _fields_ = [("ml_name", _ctypes.c_char_p), ("ml_meth", _ctypes.c_void_p),
                ("ml_flags", _ctypes.c_int), ("ml_doc", _ctypes.c_char_p)]

class PyModuleDef_Slot(_ctypes.Structure):
    _fields_ = [("slot", _ctypes.c_int), ("value", _ctypes.c_void_p)]

class PyModuleDef(_ctypes.Structure):
    _fields_ = [("ob_refcnt", _ctypes.c_ssize_t), ("ob_type", _ctypes.c_void_p),
                ("m_init", _ctypes.c_void_p), ("m_index", _ctypes.c_ssize_t),
                ("m_copy", _ctypes.c_void_p), ("m_name", _ctypes.c_char_p),
                ("m_doc", _ctypes.c_char_p), ("m_size", _ctypes.c_ssize_t),
                ("m_methods", _ctypes.POINTER(PyMethodDef)),
                ("m_slots", _ctypes.POINTER(PyModuleDef_Slot)),
                ("m_traverse", _ctypes.c_void_p), ("m_clear", _ctypes.c_void_p),
                ("m_free", _ctypes.c_void_p)]

# PyDLL keeps the interpreter lock and raises the error a call leaves pending.
library = _ctypes.PyDLL(EXTENSION)
# The definition is static: a plain address, so that ctypes never releases it.
library.PyInit_celery.restype = _ctypes.c_void_p
library.PyInit_celery.argtypes = []

_api = _ctypes.pythonapi
_api.PyModule_FromDefAndSpec2.restype = _ctypes.py_object
_api.PyModule_FromDefAndSpec2.argtypes = [_ctypes.c_void_p, _ctypes.py_object, _ctypes.c_int]
_api.PyModule_ExecDef.restype = _ctypes.c_int
_api.PyModule_ExecDef.argtypes = [_ctypes.py_object, _ctypes.c_void_p]

definition = library.PyInit_celery()

def create(spec):
    """The interpreter's creation from a spec, which calls the create slot."""
    return _api.PyModule_FromDefAndSpec2(definition, spec, PYTHON_API_VERSION)

def execute(module):
    """The interpreter's execution of a definition, which calls the exec slot."""
    return _api.PyModule_ExecDef(module, definition)

def raw_slot(kind, restype):
    """The slot function itself, called with nothing of the interpreter around it."""
    slots = PyModuleDef.from_address(definition).m_slots
    index = 0
    while slots[index].slot:
        if slots[index].slot == kind:
            return _ctypes.PYFUNCTYPE(restype, _ctypes.py_object, _ctypes.c_void_p)(
                slots[index].value)
        index += 1
    raise LookupError(kind)

def extension_spec(name="quop.celery"):
    import importlib.machinery, importlib.util
    loader = importlib.machinery.ExtensionFileLoader(name, EXTENSION)
    return importlib.util.spec_from_file_location(name, EXTENSION, loader=loader)

def traceback_entries(error):
    import traceback
    return [[entry.filename, entry.lineno, entry.name]
            for entry in traceback.extract_tb(error.__traceback__)]
'''


def with_slot_calls(extension_path, code):
    """Child code: `definition`, `create`, `execute` and friends, then code."""
    return _SLOT_CALLS.replace("{path}", json.dumps(str(extension_path))) + textwrap.dedent(code)
