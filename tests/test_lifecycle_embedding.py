"""A program that embeds the interpreter and lives through it more than once.

Each life imports quop.celery afresh: the module's record belongs to the
interpreter that filled it, and is forgotten when that one finalises.
"""
import shutil
import subprocess
import sys
import sysconfig

import pytest

from conftest import python_env, run_python

EMBEDDING_PROGRAM = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static const char each_life[] =
    "import json, sys\n"
    "import celery\n"
    "import quop.celery as module\n"
    "print(json.dumps([type(module.app).__name__, getattr(module.os, '__name__', None),\n"
    "                  [call[0] for call in celery.calls]]))\n";

int main(void)
{
    for (int life = 0; life < 3; ++life) {
        Py_Initialize();
        int failed = PyRun_SimpleString(each_life);
        if (Py_FinalizeEx() < 0 || failed)
            return 1;
    }
    return 0;
}
"""


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory):
    compiler = shutil.which(sysconfig.get_config_var("CC").split()[0]) or shutil.which("cc")
    if not compiler:
        pytest.skip("no C compiler")
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("the interpreter has no shared library to embed")
    folder = tmp_path_factory.mktemp("embedding")
    source = folder / "lives.c"
    source.write_text(EMBEDDING_PROGRAM)
    program = folder / "lives"
    libdir = sysconfig.get_config_var("LIBDIR")
    built = subprocess.run(
        [compiler, str(source), "-o", str(program), "-I" + sysconfig.get_paths()["include"],
         "-L" + libdir, "-Wl,-rpath," + libdir,
         "-lpython" + sysconfig.get_config_var("LDVERSION")],
        capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    return program


def test_each_life_of_an_embedded_interpreter_imports_the_module_afresh(embedding_program):
    env = python_env(env={"PYTHONHOME": sys.base_prefix})
    run = subprocess.run([str(embedding_program)], env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    lives = run.stdout.splitlines()
    configured = '["Celery", "os", ["init", "config_from_object", "autodiscover_tasks"]]'
    assert lives == [configured] * 3, run.stderr


def test_with_every_exit_function_slot_taken_the_import_still_works():
    # The process has 32 exit functions (Py_AtExit) for everyone; the module
    # marks an interpreter's life without taking one.
    run = run_python("""
        import ctypes
        # A harmless C function to fill the interpreter's exit functions.
        harmless = ctypes.cast(ctypes.CDLL(None).getpid, ctypes.c_void_p)
        ctypes.pythonapi.Py_AtExit.argtypes = [ctypes.c_void_p]
        taken = 0
        while ctypes.pythonapi.Py_AtExit(harmless) == 0:
            taken += 1
        import quop.celery
        report([taken > 0, type(quop.celery.app).__name__])
    """)
    assert run.result == [True, "Celery"]
