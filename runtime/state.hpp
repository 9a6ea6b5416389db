// What the runtime works on: one runtime_state per module that uses it.
//
// The module holds the state and passes it as the first argument of every
// runtime operation that needs it, so nothing under runtime/ is process-wide
// and a second module built on the runtime keeps its own globals and caches.
// The module fills the references at execution (refilling releases what a
// previous execution left) and forgets them, unreleased, once the
// interpreter that owned them has finalised.
#ifndef QUOP_RUNTIME_STATE_HPP
#define QUOP_RUNTIME_STATE_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "runtime/owned.hpp"

// One per global lookup site. The value is borrowed: it is only valid while
// the dictionary still has the version recorded with it.
struct lookup_cache {
    std::uint64_t dict_version = 0;
    PyObject *value = nullptr;
};

struct code_location {
    PyObject *code;  // strong
    std::int32_t line_key;
};

// Code objects for traceback entries, one per line key, sorted by key. A key
// is the source line, or the negated native line when native lines are
// shown; one module codes its steps in one native file, so lines suffice.
struct code_location_cache {
    std::int32_t count = 0;
    std::int32_t capacity = 0;
    code_location *entries = nullptr;  // PyMem_ allocated, freed only with the state
};

// Where a step is coded in the native source: a file and a line of it.
struct native_location {
    const char *file;
    int line;
};

#define NATIVE_HERE (native_location{__FILE__, __LINE__})

struct runtime_state {
    kept globals;          // the module dictionary: lookups, imports, traceback frames
    kept builtins_module;  // read when a global is absent
    kept shared_module;    // "native_runtime", shared by every native module in the process
    kept empty_tuple;      // no-argument calls and code objects
    kept empty_bytes;      // code objects
    kept option_name;      // "cline_in_traceback", hashed; the module builds it with its texts
    kept entry_code_template;  // the stable-ABI build's code that traceback entries copy
    kept entry_function_type;  // makes functions of those copies
    kept entry_arguments;      // what those functions are called with

    lookup_cache option_cache;
    code_location_cache code_locations;
};

// Releases everything the state holds, in the interpreter that made it,
// and leaves it as new.
inline void release_runtime_state(runtime_state &runtime)
{
    kept *fields[] = {&runtime.globals, &runtime.builtins_module, &runtime.shared_module,
                      &runtime.empty_tuple, &runtime.empty_bytes, &runtime.option_name,
                      &runtime.entry_code_template, &runtime.entry_function_type,
                      &runtime.entry_arguments};
    for (kept *field : fields)
        field->reset(nullptr);
    code_location_cache &cache = runtime.code_locations;
    for (std::int32_t i = 0; i < cache.count; ++i)
        Py_DECREF(cache.entries[i].code);
    PyMem_Free(cache.entries);
    cache = code_location_cache();
    runtime.option_cache = lookup_cache();
}

#endif
