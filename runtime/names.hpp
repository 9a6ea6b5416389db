// Name resolution and imports for a module body.
#ifndef QUOP_RUNTIME_NAMES_HPP
#define QUOP_RUNTIME_NAMES_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/state.hpp"

PyObject *get_attribute(PyObject *object, PyObject *name);
PyObject *get_builtin(runtime_state &runtime, PyObject *name);
// Keep a separate cache for each name: a hit compares just the dictionary's version, so a shared
// one could return another name's value.
PyObject *get_module_global(runtime_state &runtime, PyObject *name, lookup_cache *cache);
// Null from_list means an empty list, so a dotted name yields its top-level package.
PyObject *import_module(runtime_state &runtime, PyObject *name, PyObject *from_list);
PyObject *import_from(PyObject *module, PyObject *name);

#endif
