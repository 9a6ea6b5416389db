// Calls from a module body, with the interpreter's recursion guard.
#ifndef QUOP_RUNTIME_CALLS_HPP
#define QUOP_RUNTIME_CALLS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/state.hpp"

PyObject *call_object(PyObject *callable, PyObject *args, PyObject *kwargs);
PyObject *call_no_args(runtime_state &runtime, PyObject *callable);
#if PY_VERSION_HEX < 0x03090000
// Evaluates code in a fresh frame with args as its first locals: 3.8's
// fast path for simple functions.
PyObject *eval_in_new_frame(PyCodeObject *code, PyObject *const *args, Py_ssize_t count,
                            PyObject *globals);
#endif

#endif
