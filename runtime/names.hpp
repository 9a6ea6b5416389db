// Name resolution and imports for the module body.
#ifndef QUOP_RUNTIME_NAMES_HPP
#define QUOP_RUNTIME_NAMES_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

// One per global lookup site. The value is borrowed: it is only valid while
// the module dictionary still has the version recorded with it.
struct lookup_cache {
    std::uint64_t dict_version = 0;
    PyObject *value = nullptr;
};

PyObject *get_attribute(PyObject *object, PyObject *name);
PyObject *get_builtin(PyObject *name);
PyObject *get_module_global(PyObject *name, lookup_cache *cache);
PyObject *import_module(PyObject *name, PyObject *from_list);
PyObject *import_from(PyObject *module, PyObject *name);

// The version tag the interpreter bumps on every change of a dictionary.
inline std::uint64_t dict_version_of(PyObject *dict)
{
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

// Looks a text key up with the hash it already carries, so the name is not
// hashed again. Borrowed result; null with or without an error.
inline PyObject *dict_lookup_with_cached_hash(PyObject *dict, PyObject *name)
{
    return _PyDict_GetItem_KnownHash(dict, name, reinterpret_cast<PyASCIIObject *>(name)->hash);
}

#endif
