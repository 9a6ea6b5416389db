// Traceback entries that point a failed import at the module's source line.
#ifndef QUOP_RUNTIME_TRACEBACK_HPP
#define QUOP_RUNTIME_TRACEBACK_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "runtime/state.hpp"

// Adds an entry for the pending exception: file_name at source_line, in
// function_name, which carries the native location when the shared module's
// cline_in_traceback option is on.
void add_traceback_entry(runtime_state &runtime, const char *function_name,
                         native_location native, int source_line, const char *file_name);
// The native line to show (0 for none), as cline_in_traceback says; no
// exception may be pending, and whatever reading the option raises is left
// for the caller to drop.
int native_line_to_show(runtime_state &runtime, int native_line);
PyObject *find_code_location(const code_location_cache &cache, std::int32_t line_key);
void insert_code_location(code_location_cache &cache, std::int32_t line_key, PyObject *code);
std::int32_t bisect_code_locations(const code_location *entries, std::int32_t count,
                                   std::int32_t line_key);
PyObject *make_code_location(runtime_state &runtime, const char *function_name,
                             native_location native, int source_line, const char *file_name);

#endif
