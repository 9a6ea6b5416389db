// The code object and frame of a traceback entry, each build's way: the
// version builds make both directly, the stable-ABI build, which can make
// neither, takes the frame of a generator of the entry's code, never started.
#ifndef QUOP_RUNTIME_ENTRY_FRAMES_HPP
#define QUOP_RUNTIME_ENTRY_FRAMES_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/compat.hpp"
#include "runtime/state.hpp"

// Makes what new_entry_code copies, if the build copies anything (it is
// made at the first entry otherwise). Returns 0, or -1 with an error.
int prepare_entry_code(runtime_state &runtime);

// A new code object named name, in file, whose frames are at first_line;
// null with an error.
PyObject *new_entry_code(runtime_state &runtime, PyObject *file, PyObject *name, int first_line);

// Puts the set-aside exception back with an entry for a frame of code (in
// the runtime's globals) at source_line; when a step fails, or anything but
// the exception itself is raised, it is put back without the entry.
void record_entry(runtime_state &runtime, PyObject *code, int source_line,
                  set_aside_exception &exception);

#endif
