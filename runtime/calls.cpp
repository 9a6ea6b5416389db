// Calls from the module body. Where the callee is invoked directly rather
// than through PyObject_Call, the recursion guard brackets it.
#include "runtime/calls.hpp"

#include "runtime/compat.hpp"
#include "runtime/owned.hpp"

namespace {

const char recursion_context[] = " while calling a Python object";

// A callee's result, checked both ways the protocol can be broken.
PyObject *checked_result(PyObject *result)
{
    if (!result) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
        return nullptr;
    }
    if (PyErr_Occurred()) {
        Py_DECREF(result);
        raise_system_error_from_pending("result with an exception set in PyObject_Call");
        return nullptr;
    }
    return result;
}

#if defined(Py_LIMITED_API)
// The stable ABI reaches no callable's vectorcall function, and its public
// calls check a callee's result with a message of their own. The type's call
// hook keeps the module's check and message; for a vectorcall type it is
// PyVectorcall_Call, which passes the tuple's items on as they are.
PyObject *call_through_hook(ternaryfunc call, PyObject *callable, PyObject *args,
                            PyObject *kwargs)
{
    if (Py_EnterRecursiveCall(recursion_context))
        return nullptr;
    PyObject *result = call(callable, args, kwargs);
    Py_LeaveRecursiveCall();
    return checked_result(result);
}
}  // namespace

PyObject *call_object(PyObject *callable, PyObject *args, PyObject *kwargs)
{
    ternaryfunc call = call_hook_of(callable);
    if (!call)
        return PyObject_Call(callable, args, kwargs);
    return call_through_hook(call, callable, args, kwargs);
}

PyObject *call_no_args(runtime_state &runtime, PyObject *callable)
{
    ternaryfunc call = call_hook_of(callable);
    if (!call)
        return PyObject_Call(callable, runtime.empty_tuple.get(), nullptr);
    // A native function's call enters the guard itself, once, as the other
    // builds' no-argument paths do.
    if (PyCFunction_Check(callable))
        return checked_result(call(callable, runtime.empty_tuple.get(), nullptr));
    return call_through_hook(call, callable, runtime.empty_tuple.get(), nullptr);
}
#elif PY_VERSION_HEX >= 0x03090000
// From 3.9 the vectorcall protocol is public, and every callable that has
// it is called through it, under the guard and the result check above.

PyObject *vectorcall_without_args(PyObject *callable, vectorcallfunc vector)
{
    // A spare slot before the (no) arguments lets a bound method put its
    // self there instead of copying them.
    PyObject *spare[1] = {nullptr};
    // A native function's vectorcall enters the guard itself, once, as the
    // direct call of the 3.8 path does.
    bool guarded = !PyCFunction_Check(callable);
    if (guarded && Py_EnterRecursiveCall(recursion_context))
        return nullptr;
    PyObject *result = vector(callable, spare + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (guarded)
        Py_LeaveRecursiveCall();
    return checked_result(result);
}

}  // namespace

PyObject *call_object(PyObject *callable, PyObject *args, PyObject *kwargs)
{
    vectorcallfunc vector = PyVectorcall_Function(callable);
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (!vector && !call)
        return PyObject_Call(callable, args, kwargs);
    if (Py_EnterRecursiveCall(recursion_context))
        return nullptr;
    PyObject *result;
    if (!vector)
        result = call(callable, args, kwargs);
    else if (kwargs)
        result = PyVectorcall_Call(callable, args, kwargs);
    else
        result = vector(callable, &PyTuple_GET_ITEM(args, 0),
                        static_cast<size_t>(PyTuple_GET_SIZE(args)), nullptr);
    Py_LeaveRecursiveCall();
    return checked_result(result);
}

PyObject *call_no_args(runtime_state &runtime, PyObject *callable)
{
    if (vectorcallfunc vector = PyVectorcall_Function(callable))
        return vectorcall_without_args(callable, vector);
    return call_object(callable, runtime.empty_tuple.get(), nullptr);
}

#else
// A function whose code takes only positional parameters, all of them
// defaulted, with no cells or free variables: its defaults are its arguments.
constexpr int simple_function_flags = CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE;

PyObject *call_function_without_args(PyObject *function)
{
    if (Py_EnterRecursiveCall(recursion_context))
        return nullptr;
    auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(function));
    PyObject *defaults = PyFunction_GET_DEFAULTS(function);
    PyObject *const *default_items = defaults ? &PyTuple_GET_ITEM(defaults, 0) : nullptr;
    Py_ssize_t default_count = defaults ? PyTuple_GET_SIZE(defaults) : 0;

    PyObject *result;
    if (code->co_kwonlyargcount == 0 && code->co_flags == simple_function_flags
        && code->co_argcount == default_count) {
        result = eval_in_new_frame(code, default_items, default_count,
                                   PyFunction_GET_GLOBALS(function));
    } else {
        result = eval_function_code(function, default_items, default_count);
    }
    Py_LeaveRecursiveCall();
    return checked_result(result);
}

PyObject *call_native_without_args(PyObject *function)
{
    PyObject *self = PyCFunction_GET_SELF(function);  // null for METH_STATIC
    PyCFunction native = PyCFunction_GET_FUNCTION(function);
    if (Py_EnterRecursiveCall(recursion_context))
        return nullptr;
    PyObject *result = native(self, nullptr);
    Py_LeaveRecursiveCall();
    return checked_result(result);
}

}  // namespace

PyObject *call_object(PyObject *callable, PyObject *args, PyObject *kwargs)
{
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (!call)
        return PyObject_Call(callable, args, kwargs);
    if (Py_EnterRecursiveCall(recursion_context))
        return nullptr;
    PyObject *result = call(callable, args, kwargs);
    Py_LeaveRecursiveCall();
    return checked_result(result);
}

PyObject *call_no_args(runtime_state &runtime, PyObject *callable)
{
    if (Py_TYPE(callable) == &PyFunction_Type)
        return call_function_without_args(callable);
    if (Py_TYPE(callable) == &PyCFunction_Type && (PyCFunction_GET_FLAGS(callable) & METH_NOARGS))
        return call_native_without_args(callable);
    return call_object(callable, runtime.empty_tuple.get(), nullptr);
}

PyObject *eval_in_new_frame(PyCodeObject *code, PyObject *const *args, Py_ssize_t count,
                            PyObject *globals)
{
    PyThreadState *thread_state = current_thread_state();
    PyFrameObject *frame = PyFrame_New(thread_state, code, globals, nullptr);
    if (!frame)
        return nullptr;
    PyObject **locals = frame_local_slots(frame);
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_INCREF(args[i]);
        locals[i] = args[i];
    }
    PyObject *result = PyEval_EvalFrameEx(frame, 0);
    release_evaluated_frame(thread_state, frame);
    return result;
}

#endif
