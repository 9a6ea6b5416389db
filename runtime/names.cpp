// Global, builtin and attribute lookups, and absolute imports.
#include "runtime/names.hpp"

#include "runtime/compat.hpp"
#include "runtime/owned.hpp"

PyObject *get_attribute(PyObject *object, PyObject *name)
{
    getattrofunc hook = attribute_hook_of(object);
    PyObject *value = hook ? hook(object, name) : PyObject_GetAttr(object, name);
    // A hook that breaks the protocol: its value is no value.
    if (value && PyErr_Occurred()) {
        Py_DECREF(value);
        raise_system_error_from_pending("attribute lookup returned a result with an exception set");
        return nullptr;
    }
    return value;
}

PyObject *get_builtin(runtime_state &runtime, PyObject *name)
{
    PyObject *value = get_attribute(runtime.builtins_module.get(), name);
    // Only an absent name is a NameError: anything else the lookup raised
    // (memory, a hook of the builtins) stands, as in the interpreter.
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError))
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return value;
}

PyObject *get_module_global(runtime_state &runtime, PyObject *name, lookup_cache *cache)
{
    PyObject *globals = runtime.globals.get();
    std::uint64_t version = dict_version_of(globals);
    if (version != 0 && version == cache->dict_version) {
        if (cache->value) {
            Py_INCREF(cache->value);
            return cache->value;
        }
        return get_builtin(runtime, name);
    }
    PyObject *value = dict_lookup_with_cached_hash(globals, name);
    // Recorded before the error test: a failed lookup is cached as absent.
    // The version is the one from before the lookup, in case a key's
    // comparison changed the dictionary meanwhile; without one, nothing is
    // kept.
    cache->dict_version = version;
    cache->value = version ? value : nullptr;
    if (value) {
        Py_INCREF(value);
        return value;
    }
    if (PyErr_Occurred())
        return nullptr;
    return get_builtin(runtime, name);
}

PyObject *import_module(runtime_state &runtime, PyObject *name, PyObject *from_list)
{
    owned empty_from_list;
    if (!from_list) {
        empty_from_list.reset(PyList_New(0));
        if (!empty_from_list)
            return nullptr;
        from_list = empty_from_list.get();
    }
    owned locals(PyDict_New());
    if (!locals)
        return nullptr;
    // Level 0: "celery" is the top-level package, never quop.celery itself.
    return PyImport_ImportModuleLevelObject(name, runtime.globals.get(), locals.get(), from_list,
                                            0);
}

namespace {
// module's attribute name, or None where it has none (whatever the lookup
// raised is dropped).
owned attribute_or_none(PyObject *module, const char *name)
{
    owned value(PyObject_GetAttrString(module, name));
    if (!value) {
        PyErr_Clear();
        value = owned::borrow(Py_None);
    }
    return value;
}
}  // namespace

PyObject *import_from(PyObject *module, PyObject *name)
{
    PyObject *value = get_attribute(module, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return value;
    PyErr_Clear();
    // Named after the module and its file, where it has them, as the
    // interpreter's own from-import names them.
    owned message(PyUnicode_FromFormat("cannot import name %S", name));
    if (!message)
        return nullptr;
    owned arguments(PyTuple_Pack(1, message.get()));
    if (!arguments)
        return nullptr;
    owned module_name = attribute_or_none(module, "__name__");
    owned module_file = attribute_or_none(module, "__file__");
    owned names(Py_BuildValue("{sOsO}", "name", module_name.get(), "path", module_file.get()));
    if (!names)
        return nullptr;
    owned error(PyObject_Call(PyExc_ImportError, arguments.get(), names.get()));
    if (error)
        raise_exception_object(error.get());
    return nullptr;
}
