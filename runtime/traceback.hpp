// Traceback entries that point a failed import at the module's source line.
#ifndef QUOP_RUNTIME_TRACEBACK_HPP
#define QUOP_RUNTIME_TRACEBACK_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

struct code_location {
    PyObject *code;  // strong
    std::int32_t line_key;
};

// Code objects for traceback entries, one per line key, sorted by key. A key
// is the source line, or the negated native line when native lines are shown.
struct code_location_cache {
    std::int32_t count = 0;
    std::int32_t capacity = 0;
    code_location *entries = nullptr;  // PyMem_ allocated, never freed
};

void add_traceback_entry(const char *function_name, int native_line, int source_line,
                         const char *file_name);
int native_line_for_traceback(PyThreadState *thread_state, int native_line);
PyObject *find_code_location(std::int32_t line_key);
void insert_code_location(std::int32_t line_key, PyObject *code);
std::int32_t bisect_code_locations(const code_location *entries, std::int32_t count,
                                   std::int32_t line_key);
PyObject *make_code_location(const char *function_name, int native_line, int source_line,
                             const char *file_name);

#endif
