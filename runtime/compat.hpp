// The interpreter's object layouts and private functions the runtime relies
// on, each behind one small function, with the versions side by side for
// CPython 3.8 to 3.11 and the stable ABI of 3.12 (Py_LIMITED_API), which
// serves 3.12 and every later version. This is the one place where
// interpreter versions differ (but for the call paths and traceback frames,
// which runtime/calls.cpp and runtime/traceback.cpp keep side by side), so
// nothing else under runtime/ or quop/ reads a layout directly.
#ifndef QUOP_RUNTIME_COMPAT_HPP
#define QUOP_RUNTIME_COMPAT_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#ifndef Py_LIMITED_API
#include <frameobject.h>
#endif

#include <cstddef>
#include <cstdint>
#include <utility>

#include "runtime/owned.hpp"

// The oldest interpreter the build serves: its own version, or for the
// stable ABI the version whose limited API it is built against. Conditions
// on what the headers offer test this, never PY_VERSION_HEX alone.
#ifdef Py_LIMITED_API
#define QUOP_TARGET_VERSION Py_LIMITED_API
#else
#define QUOP_TARGET_VERSION PY_VERSION_HEX
#endif

// The major and minor version the module is built for.
constexpr long built_for_major = (QUOP_TARGET_VERSION >> 24) & 0xFF;
constexpr long built_for_minor = (QUOP_TARGET_VERSION >> 16) & 0xFF;

// ---------------------------------------------------------------------------
// Dictionaries and text

// A number that changes whenever the dictionary does, for the lookup
// caches; 0 for none, and then the caller looks up afresh and keeps nothing.
#if PY_VERSION_HEX >= 0x030C0000
// The version tag is deprecated from 3.12, and every lookup goes to the
// dictionary: each site is read once per import, so a dictionary watcher
// (the supported way to learn of changes) would cost more than it saves.
inline std::uint64_t dict_version_of(PyObject *)
{
    return 0;
}
#else
// The version tag the interpreter bumps on every change of a dictionary.
inline std::uint64_t dict_version_of(PyObject *dict)
{
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}
#endif

// Looks a text key up with the hash it already carries, so the name is not
// hashed again. Borrowed result; null with or without an error.
#ifdef Py_LIMITED_API
// The text caches its hash, so the public lookup only reads it back.
inline PyObject *dict_lookup_with_cached_hash(PyObject *dict, PyObject *name)
{
    return PyDict_GetItemWithError(dict, name);
}
#else
inline PyObject *dict_lookup_with_cached_hash(PyObject *dict, PyObject *name)
{
    return _PyDict_GetItem_KnownHash(dict, name, reinterpret_cast<PyASCIIObject *>(name)->hash);
}
#endif

// A new reference to an object's instance dictionary, or null (without an
// error) when it has none yet or cannot have one.
#ifdef Py_LIMITED_API
inline PyObject *instance_dict_of(PyObject *object)
{
    if (PyModule_Check(object)) {
        PyObject *dict = PyModule_GetDict(object);
        Py_XINCREF(dict);
        return dict;
    }
    // Objects of other types: what their __dict__ descriptor would give.
    PyObject *dict = PyObject_GenericGetDict(object, nullptr);
    if (!dict)
        PyErr_Clear();
    return dict;
}
#else
inline PyObject *instance_dict_of(PyObject *object)
{
    PyObject **slot = _PyObject_GetDictPtr(object);
    PyObject *dict = slot ? *slot : nullptr;
    Py_XINCREF(dict);
    return dict;
}
#endif

// A hook of an object's type, or null: read from the type object, or by its
// slot number where the stable ABI hides the type's layout.
#ifdef Py_LIMITED_API
#define TYPE_HOOK_OF(object, hook_type, slot, field) \
    reinterpret_cast<hook_type>(PyType_GetSlot(Py_TYPE(object), slot))
#else
#define TYPE_HOOK_OF(object, hook_type, slot, field) (Py_TYPE(object)->field)
#endif

inline getattrofunc attribute_hook_of(PyObject *object)
{
    return TYPE_HOOK_OF(object, getattrofunc, Py_tp_getattro, tp_getattro);
}

inline ternaryfunc call_hook_of(PyObject *object)
{
    return TYPE_HOOK_OF(object, ternaryfunc, Py_tp_call, tp_call);
}

// ---------------------------------------------------------------------------
// Thread state

inline PyThreadState *current_thread_state()
{
#if defined(Py_LIMITED_API)
    // The interpreter lock is held wherever the runtime runs.
    return PyThreadState_Get();
#elif PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

inline PyInterpreterState *current_interpreter()
{
#if QUOP_TARGET_VERSION >= 0x03090000
    return PyInterpreterState_Get();
#else
    return current_thread_state()->interp;
#endif
}

// The pending exception, taken out of the thread state. restore() puts it
// back and releases whatever is pending by then; without it, the exception
// is released when this goes out of scope and what is pending stays.
#if QUOP_TARGET_VERSION >= 0x030C0000
// From 3.12 the thread state holds one exception object.
class set_aside_exception {
public:
    explicit set_aside_exception(PyThreadState *) noexcept : raised_(PyErr_GetRaisedException()) {}
    set_aside_exception(const set_aside_exception &) = delete;
    set_aside_exception &operator=(const set_aside_exception &) = delete;

    explicit operator bool() const noexcept { return static_cast<bool>(raised_); }
    void restore() noexcept { PyErr_SetRaisedException(raised_.release()); }
    // The exception itself, a new reference, which is then no longer put back.
    PyObject *take() noexcept { return raised_.release(); }

private:
    owned raised_;
};
#else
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

    explicit operator bool() const noexcept { return static_cast<bool>(type_); }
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
#endif

// Raises the exception object error (a new reference of its own is taken).
#if QUOP_TARGET_VERSION >= 0x030C0000
inline void raise_exception_object(PyObject *error)
{
    Py_INCREF(error);
    PyErr_SetRaisedException(error);
}
#else
inline void raise_exception_object(PyObject *error)
{
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
}
#endif

// Replaces the pending exception by a SystemError with message, which has
// the replaced one as its cause: what the interpreter raises for a callee
// that returned a result with an exception set.
#if QUOP_TARGET_VERSION >= 0x030C0000
inline void raise_system_error_from_pending(const char *message)
{
    owned cause(PyErr_GetRaisedException());
    PyErr_SetString(PyExc_SystemError, message);
    owned error(PyErr_GetRaisedException());
    if (error && cause) {
        PyException_SetContext(error.get(), owned::borrow(cause.get()).release());
        PyException_SetCause(error.get(), cause.release());
    }
    PyErr_SetRaisedException(error.release());
}
#else
// The pending exception as one normalised object with its traceback.
inline PyObject *take_normalised_exception()
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback)
        PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

inline void raise_system_error_from_pending(const char *message)
{
    owned cause(take_normalised_exception());
    PyErr_SetString(PyExc_SystemError, message);
    owned error(take_normalised_exception());
    if (!error)
        return;
    if (cause) {
        PyException_SetContext(error.get(), owned::borrow(cause.get()).release());
        PyException_SetCause(error.get(), cause.release());
    }
    owned traceback(PyException_GetTraceback(error.get()));
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(error.get()));
    Py_INCREF(type);
    PyErr_Restore(type, error.release(), traceback.release());
}
#endif

// ---------------------------------------------------------------------------
// Modules

// A new reference to sys.modules[name], which is made empty when absent.
inline PyObject *add_module(const char *name)
{
#if QUOP_TARGET_VERSION >= 0x030D0000
    return PyImport_AddModuleRef(name);
#else
    PyObject *module = PyImport_AddModule(name);
    Py_XINCREF(module);
    return module;
#endif
}

// The definition slots that declare the module's stance where the
// interpreter asks for one: its state is process-wide and unlocked, so it
// supports neither sub-interpreters of their own (from 3.12) nor running
// without the GIL (from 3.13; the stable ABI of 3.12 has no free-threaded
// build to load it, so it needs no slot for that). Expands to nothing
// before 3.12.
#if QUOP_TARGET_VERSION >= 0x030D0000
#define PROCESS_WIDE_STATE_SLOTS                                                \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, \
        {Py_mod_gil, Py_MOD_GIL_USED},
#elif QUOP_TARGET_VERSION >= 0x030C0000
#define PROCESS_WIDE_STATE_SLOTS \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define PROCESS_WIDE_STATE_SLOTS
#endif

// ---------------------------------------------------------------------------
// Frames and code

#if PY_VERSION_HEX < 0x03090000
// What the 3.8 call paths reach into; from 3.9 calls go through vectorcall.

// The frame's local slots, which its code's arguments fill in order. The
// slots end the object (the frame type's item size extends them), as the
// interpreter's own frame evaluation assumes.
static_assert(offsetof(PyFrameObject, f_localsplus) + sizeof(PyObject *) == sizeof(PyFrameObject),
              "the frame's local slots must end the frame object");

inline PyObject **frame_local_slots(PyFrameObject *frame)
{
    return frame->f_localsplus;
}

// Counted as one level deeper while the frame is torn down, as the
// interpreter does, so that deep frame chains cannot overflow the stack.
inline void release_evaluated_frame(PyThreadState *thread_state, PyFrameObject *frame)
{
    ++thread_state->recursion_depth;
    Py_DECREF(frame);
    --thread_state->recursion_depth;
}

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

#endif
