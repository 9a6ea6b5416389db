// The interpreter's object layouts and private functions the runtime relies
// on, each behind one small function. Built against CPython 3.8; this is the
// one place where interpreter versions differ, so nothing else under
// runtime/ or quop/ reads a layout directly.
#ifndef QUOP_RUNTIME_COMPAT_HPP
#define QUOP_RUNTIME_COMPAT_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "runtime/owned.hpp"

// ---------------------------------------------------------------------------
// Dictionaries and text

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

// ---------------------------------------------------------------------------
// Thread state

inline PyThreadState *current_thread_state()
{
    return _PyThreadState_UncheckedGet();
}

// The pending exception, taken out of the thread state. restore() puts it
// back and releases whatever is pending by then; without it, the exception
// is released when this goes out of scope and what is pending stays.
class set_aside_exception {
public:
    explicit set_aside_exception(PyThreadState *thread_state) noexcept
        : thread_state_(thread_state),
          type_(std::exchange(thread_state->curexc_type, nullptr)),
          value_(std::exchange(thread_state->curexc_value, nullptr)),
          traceback_(std::exchange(thread_state->curexc_traceback, nullptr))
    {
    }
    set_aside_exception(const set_aside_exception &) = delete;
    set_aside_exception &operator=(const set_aside_exception &) = delete;

    void restore() noexcept
    {
        owned raised_type(std::exchange(thread_state_->curexc_type, type_.release()));
        owned raised_value(std::exchange(thread_state_->curexc_value, value_.release()));
        owned raised_traceback(
            std::exchange(thread_state_->curexc_traceback, traceback_.release()));
    }

private:
    PyThreadState *thread_state_;
    owned type_;
    owned value_;
    owned traceback_;
};

// ---------------------------------------------------------------------------
// Frames and code

// The frame's local slots, which its code's arguments fill in order. The
// slots end the object (the frame type's item size extends them), as the
// interpreter's own frame evaluation assumes.
static_assert(offsetof(PyFrameObject, f_localsplus) + sizeof(PyObject *) == sizeof(PyFrameObject),
              "the frame's local slots must end the frame object");

inline PyObject **frame_local_slots(PyFrameObject *frame)
{
    return frame->f_localsplus;
}

inline void set_frame_line(PyFrameObject *frame, int line)
{
    frame->f_lineno = line;
}

// Counted as one level deeper while the frame is torn down, as the
// interpreter does, so that deep frame chains cannot overflow the stack.
inline void release_evaluated_frame(PyThreadState *thread_state, PyFrameObject *frame)
{
    ++thread_state->recursion_depth;
    Py_DECREF(frame);
    --thread_state->recursion_depth;
}

// A code object with no arguments, locals or instructions, for a traceback
// entry at first_line.
inline PyObject *new_location_code(PyObject *file, PyObject *name, int first_line,
                                   PyObject *empty_tuple, PyObject *empty_bytes)
{
    return reinterpret_cast<PyObject *>(
        PyCode_New(0, 0, 0, 0, 0, empty_bytes, empty_tuple, empty_tuple, empty_tuple,
                   empty_tuple, empty_tuple, file, name, first_line, empty_bytes));
}

// ---------------------------------------------------------------------------
// Functions

// Evaluates a function's code with no arguments but its defaults, naming
// what it makes (a generator, a coroutine) after the function, as an
// ordinary call does.
inline PyObject *eval_function_code(PyObject *function, PyObject *const *defaults,
                                    Py_ssize_t default_count)
{
    auto *parts = reinterpret_cast<PyFunctionObject *>(function);
    return _PyEval_EvalCodeWithName(parts->func_code, parts->func_globals, nullptr, nullptr, 0,
                                    nullptr, nullptr, 0, 2, defaults, default_count,
                                    parts->func_kwdefaults, parts->func_closure,
                                    parts->func_name, parts->func_qualname);
}

#endif
