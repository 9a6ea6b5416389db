// Global, builtin and attribute lookups, and absolute imports.
#include "runtime/names.hpp"

#include "quop/celery.hpp"
#include "runtime/owned.hpp"

PyObject *get_attribute(PyObject *object, PyObject *name)
{
    getattrofunc hook = Py_TYPE(object)->tp_getattro;
    if (hook)
        return hook(object, name);
    return PyObject_GetAttr(object, name);
}

PyObject *get_builtin(PyObject *name)
{
    PyObject *value = get_attribute(module_state.builtins_module.get(), name);
    if (!value)
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return value;
}

PyObject *get_module_global(PyObject *name, lookup_cache *cache)
{
    PyObject *globals = module_state.module_dict.get();
    if (dict_version_of(globals) == cache->dict_version) {
        if (cache->value) {
            Py_INCREF(cache->value);
            return cache->value;
        }
        return get_builtin(name);
    }
    PyObject *value = dict_lookup_with_cached_hash(globals, name);
    // Recorded before the error test: a failed lookup is cached as absent.
    cache->dict_version = dict_version_of(globals);
    cache->value = value;
    if (value) {
        Py_INCREF(value);
        return value;
    }
    if (PyErr_Occurred())
        return nullptr;
    return get_builtin(name);
}

PyObject *import_module(PyObject *name, PyObject *from_list)
{
    owned empty_from_list;
    if (!from_list) {
        empty_from_list.reset(PyList_New(0));
        if (!empty_from_list)
            return nullptr;
        from_list = empty_from_list.get();
    }
    PyObject *globals = PyModule_GetDict(module_state.live_module.get());
    if (!globals)
        return nullptr;
    owned locals(PyDict_New());
    if (!locals)
        return nullptr;
    // Level 0: "celery" is the top-level package, never quop.celery itself.
    return PyImport_ImportModuleLevelObject(name, globals, locals.get(), from_list, 0);
}

PyObject *import_from(PyObject *module, PyObject *name)
{
    PyObject *value = get_attribute(module, name);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError))
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return value;
}
