// runtime_probe: a test-only extension over the module's runtime sources.
//
// It reaches the operations quop.celery only uses indirectly: the lookup
// caches, the no-argument call paths and the code-object cache. It holds a
// runtime state of its own, which bind() fills the way the module's
// execution does, with a caller's module in place of quop.celery. It never
// ships.
#include "runtime/calls.hpp"
#include "runtime/compat.hpp"
#include "runtime/entry_frames.hpp"
#include "runtime/names.hpp"
#include "runtime/owned.hpp"
#include "runtime/state.hpp"
#include "runtime/traceback.hpp"

namespace {

runtime_state runtime;

// Entries the probe adds name the probe as their native source.
const char probe_native_file[] = __FILE__;

constexpr int lookup_site_count = 8;
lookup_cache lookup_sites[lookup_site_count];

// Names reach the runtime with their hash computed, as the constants do.
PyObject *hashed(PyObject *name)
{
    if (!PyUnicode_CheckExact(name)) {
        PyErr_SetString(PyExc_TypeError, "name must be a str");
        return nullptr;
    }
    if (PyObject_Hash(name) == -1)
        return nullptr;
    return name;
}

// Fills a runtime state as the module's execution does, for module's globals.
int fill_runtime(runtime_state &r, PyObject *module)
{
    PyObject *dict = PyModule_GetDict(module);
    if (!dict)
        return -1;
    r.empty_tuple.reset(PyTuple_New(0));
    r.empty_bytes.reset(PyBytes_FromStringAndSize("", 0));
    r.globals.reset_to_borrowed(dict);
    r.builtins_module.reset(add_module("builtins"));
    r.shared_module.reset(add_module("native_runtime"));
    r.option_name.reset(PyUnicode_InternFromString("cline_in_traceback"));
    if (!r.empty_tuple || !r.empty_bytes || !r.builtins_module || !r.shared_module
        || !r.option_name || PyObject_Hash(r.option_name.get()) == -1)
        return -1;
    return 0;
}

// What a process's first entry makes once (the stable-ABI build's compiled
// code, the names the interpreter interns on first use) is made here, by an
// entry for a state of its own: the allocation-failure tests then count the
// same allocations on every attempt, and the interpreter's compiler, which
// can crash when one of its own allocations fails, is never in their way.
runtime_state warm_up;

int warm_up_entries(PyObject *module)
{
    if (fill_runtime(warm_up, module) < 0)
        return -1;
    PyErr_SetString(PyExc_RuntimeError, "warm-up");
    add_traceback_entry(warm_up, "init quop.celery", native_location{probe_native_file, 0}, 1,
                        "quop\\celery.py");
    PyErr_Clear();
    return 0;
}

PyObject *probe_bind(PyObject *, PyObject *module)
{
    if (fill_runtime(runtime, module) < 0 || prepare_entry_code(runtime) < 0)
        return nullptr;
    if (warm_up_entries(module) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Drops the shared runtime module, as before the module's execution sets it.
PyObject *probe_unbind_runtime_module(PyObject *, PyObject *)
{
    runtime.shared_module.reset(nullptr);
    Py_RETURN_NONE;
}

PyObject *probe_get_attribute(PyObject *, PyObject *args)
{
    PyObject *object, *name;
    if (!PyArg_ParseTuple(args, "OU", &object, &name))
        return nullptr;
    return get_attribute(object, name);
}

PyObject *probe_get_builtin(PyObject *, PyObject *name)
{
    if (!hashed(name))
        return nullptr;
    return get_builtin(runtime, name);
}

PyObject *probe_get_module_global(PyObject *, PyObject *args)
{
    PyObject *name;
    int site;
    if (!PyArg_ParseTuple(args, "Ui", &name, &site) || !hashed(name))
        return nullptr;
    if (site < 0 || site >= lookup_site_count) {
        PyErr_SetString(PyExc_IndexError, "no such lookup site");
        return nullptr;
    }
    return get_module_global(runtime, name, &lookup_sites[site]);
}

// (dictionary version, cached value or None, whether the version is current)
PyObject *probe_lookup_site(PyObject *, PyObject *arg)
{
    long site = PyLong_AsLong(arg);
    if (site == -1 && PyErr_Occurred())
        return nullptr;
    if (site < 0 || site >= lookup_site_count) {
        PyErr_SetString(PyExc_IndexError, "no such lookup site");
        return nullptr;
    }
    const lookup_cache &cache = lookup_sites[site];
    PyObject *value = cache.value ? cache.value : Py_None;
    bool current = cache.dict_version != 0
                   && cache.dict_version == dict_version_of(runtime.globals.get());
    return Py_BuildValue("KOO", static_cast<unsigned long long>(cache.dict_version), value,
                         current ? Py_True : Py_False);
}

PyObject *probe_import_module(PyObject *, PyObject *args)
{
    PyObject *name, *from_list = nullptr;
    if (!PyArg_ParseTuple(args, "U|O", &name, &from_list))
        return nullptr;
    return import_module(runtime, name, from_list == Py_None ? nullptr : from_list);
}

PyObject *probe_import_from(PyObject *, PyObject *args)
{
    PyObject *module, *name;
    if (!PyArg_ParseTuple(args, "OU", &module, &name))
        return nullptr;
    return import_from(module, name);
}

PyObject *probe_call_object(PyObject *, PyObject *args)
{
    PyObject *callable, *call_args, *kwargs = nullptr;
    if (!PyArg_ParseTuple(args, "OO!|O", &callable, &PyTuple_Type, &call_args, &kwargs))
        return nullptr;
    return call_object(callable, call_args, kwargs == Py_None ? nullptr : kwargs);
}

// Calls action() from under `levels` entries of the interpreter's recursion
// guard: room measured this way counts the guard's own levels, which from
// 3.12 are apart from the Python frames that sys.setrecursionlimit bounds.
PyObject *probe_in_guards(PyObject *, PyObject *args)
{
    int levels;
    PyObject *action;
    if (!PyArg_ParseTuple(args, "iO", &levels, &action))
        return nullptr;
    int entered = 0;
    PyObject *result = nullptr;
    while (entered < levels && !Py_EnterRecursiveCall(" in the probe"))
        ++entered;
    if (entered == levels)
        result = PyObject_CallObject(action, nullptr);
    while (entered-- > 0)
        Py_LeaveRecursiveCall();
    return result;
}

PyObject *probe_call_no_args(PyObject *, PyObject *callable)
{
    return call_no_args(runtime, callable);
}

#if PY_VERSION_HEX < 0x03090000
PyObject *probe_eval_in_new_frame(PyObject *, PyObject *args)
{
    PyObject *code, *arguments, *globals;
    if (!PyArg_ParseTuple(args, "O!O!O!", &PyCode_Type, &code, &PyTuple_Type, &arguments,
                          &PyDict_Type, &globals))
        return nullptr;
    return eval_in_new_frame(reinterpret_cast<PyCodeObject *>(code),
                             &PyTuple_GET_ITEM(arguments, 0), PyTuple_GET_SIZE(arguments),
                             globals);
}
#else
// From 3.9 the module's calls never evaluate code in a frame of their own:
// here the code runs as the body of a function made for it, as the tests of
// the 3.8 path expect.
PyObject *probe_eval_in_new_frame(PyObject *, PyObject *args)
{
    PyObject *code, *arguments, *globals;
    if (!PyArg_ParseTuple(args, "OO!O!", &code, &PyTuple_Type, &arguments, &PyDict_Type,
                          &globals))
        return nullptr;
    owned types(PyImport_ImportModule("types"));
    if (!types)
        return nullptr;
    owned function_type(PyObject_GetAttrString(types.get(), "FunctionType"));
    if (!function_type)
        return nullptr;
    owned function(PyObject_CallFunctionObjArgs(function_type.get(), code, globals, nullptr));
    if (!function)
        return nullptr;
    return PyObject_Call(function.get(), arguments, nullptr);
}
#endif

// A native callee that breaks the protocol: null without an exception.
PyObject *probe_null_without_error(PyObject *, PyObject *)
{
    return nullptr;
}

// Returns its bound self, or "null self" when called with none: shows which
// self the native no-argument path passes.
PyObject *probe_report_self(PyObject *self, PyObject *)
{
    if (!self)
        return PyUnicode_FromString("null self");
    Py_INCREF(self);
    return self;
}

PyMethodDef report_self_bound = {"report_self", probe_report_self, METH_NOARGS, nullptr};
PyMethodDef report_self_static = {"report_self", probe_report_self, METH_NOARGS | METH_STATIC,
                                  nullptr};

// A native no-argument function bound to self, with or without METH_STATIC.
PyObject *probe_native_noargs(PyObject *, PyObject *args)
{
    PyObject *self;
    int is_static;
    if (!PyArg_ParseTuple(args, "Op", &self, &is_static))
        return nullptr;
    return PyCFunction_NewEx(is_static ? &report_self_static : &report_self_bound, self, nullptr);
}

// A native callable type: its call hook returns (args, kwargs or None) as it
// received them, or null without an exception when made with CallProbe(True).
struct call_probe_object {
    PyObject_HEAD
    int null_result;
};

PyObject *call_probe_new(PyTypeObject *type, PyObject *args, PyObject *)
{
    int null_result = 0;
    if (!PyArg_ParseTuple(args, "|p", &null_result))
        return nullptr;
    PyObject *self = PyType_GenericAlloc(type, 0);
    if (self)
        reinterpret_cast<call_probe_object *>(self)->null_result = null_result;
    return self;
}

PyObject *call_probe_call(PyObject *self, PyObject *args, PyObject *kwargs)
{
    if (reinterpret_cast<call_probe_object *>(self)->null_result)
        return nullptr;
    return PyTuple_Pack(2, args, kwargs ? kwargs : Py_None);
}

PyType_Slot call_probe_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(call_probe_new)},
    {Py_tp_call, reinterpret_cast<void *>(call_probe_call)},
    {0, nullptr},
};

PyType_Spec call_probe_spec = {
    "runtime_probe.CallProbe", sizeof(call_probe_object), 0, Py_TPFLAGS_DEFAULT, call_probe_slots,
};

// An object whose attribute lookup breaks the protocol: null, no exception.
PyObject *null_attribute_getattro(PyObject *, PyObject *)
{
    return nullptr;
}

PyType_Slot null_attribute_slots[] = {
    {Py_tp_getattro, reinterpret_cast<void *>(null_attribute_getattro)},
    {0, nullptr},
};

PyType_Spec null_attribute_spec = {
    "runtime_probe.NullAttribute", sizeof(call_probe_object), 0, Py_TPFLAGS_DEFAULT,
    null_attribute_slots,
};

// An object that breaks the protocol the other way: its attribute lookups
// and calls return a value (itself) with ValueError("left set") raised.
PyObject *result_with_error(PyObject *self)
{
    PyErr_SetString(PyExc_ValueError, "left set");
    Py_INCREF(self);
    return self;
}

PyObject *result_with_error_getattro(PyObject *self, PyObject *)
{
    return result_with_error(self);
}

PyObject *result_with_error_call(PyObject *self, PyObject *, PyObject *)
{
    return result_with_error(self);
}

PyType_Slot result_with_error_slots[] = {
    {Py_tp_getattro, reinterpret_cast<void *>(result_with_error_getattro)},
    {Py_tp_call, reinterpret_cast<void *>(result_with_error_call)},
    {0, nullptr},
};

PyType_Spec result_with_error_spec = {
    "runtime_probe.ResultWithError", sizeof(call_probe_object), 0, Py_TPFLAGS_DEFAULT,
    result_with_error_slots,
};

int add_probe_type(PyObject *module, const char *name, PyType_Spec *spec)
{
    PyObject *type = PyType_FromSpec(spec);
    if (!type)
        return -1;
    if (PyModule_AddObject(module, name, type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

int add_probe_types(PyObject *module)
{
    if (add_probe_type(module, "CallProbe", &call_probe_spec) < 0)
        return -1;
    if (add_probe_type(module, "NullAttribute", &null_attribute_spec) < 0)
        return -1;
    return add_probe_type(module, "ResultWithError", &result_with_error_spec);
}

PyObject *probe_insert_code_location(PyObject *, PyObject *args)
{
    int line_key;
    PyObject *code;
    if (!PyArg_ParseTuple(args, "iO", &line_key, &code))
        return nullptr;
    insert_code_location(runtime.code_locations, line_key, code);
    Py_RETURN_NONE;
}

PyObject *probe_find_code_location(PyObject *, PyObject *arg)
{
    long line_key = PyLong_AsLong(arg);
    if (line_key == -1 && PyErr_Occurred())
        return nullptr;
    PyObject *code = find_code_location(runtime.code_locations, static_cast<std::int32_t>(line_key));
    if (!code)
        Py_RETURN_NONE;
    return code;
}

// (count, capacity, [line keys in order])
PyObject *probe_code_locations(PyObject *, PyObject *)
{
    const code_location_cache &cache = runtime.code_locations;
    owned keys(PyList_New(cache.count));
    if (!keys)
        return nullptr;
    for (std::int32_t i = 0; i < cache.count; ++i) {
        PyObject *key = PyLong_FromLong(cache.entries[i].line_key);
        if (!key)
            return nullptr;
        if (PyList_SetItem(keys.get(), i, key) < 0)
            return nullptr;
    }
    return Py_BuildValue("iiO", cache.count, cache.capacity, keys.get());
}

PyObject *probe_bisect_code_locations(PyObject *, PyObject *args)
{
    PyObject *keys;
    int line_key;
    if (!PyArg_ParseTuple(args, "O!i", &PyList_Type, &keys, &line_key))
        return nullptr;
    Py_ssize_t count = PyList_Size(keys);
    auto *entries = static_cast<code_location *>(PyMem_Malloc((count + 1) * sizeof(code_location)));
    if (!entries)
        return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < count; ++i) {
        long key = PyLong_AsLong(PyList_GetItem(keys, i));
        if (key == -1 && PyErr_Occurred()) {
            PyMem_Free(entries);
            return nullptr;
        }
        entries[i] = code_location{nullptr, static_cast<std::int32_t>(key)};
    }
    std::int32_t position = bisect_code_locations(entries, static_cast<std::int32_t>(count), line_key);
    PyMem_Free(entries);
    return PyLong_FromLong(position);
}

PyObject *probe_add_traceback_entry(PyObject *, PyObject *args)
{
    const char *function_name, *file_name;
    int native_line, source_line;
    if (!PyArg_ParseTuple(args, "siis", &function_name, &native_line, &source_line, &file_name))
        return nullptr;
    add_traceback_entry(runtime, function_name, native_location{probe_native_file, native_line},
                        source_line, file_name);
    Py_RETURN_NONE;
}

// Raises exception with a traceback entry added for it, as a failure exit does.
PyObject *probe_raise_with_entry(PyObject *, PyObject *args)
{
    PyObject *exception;
    int native_line, source_line;
    if (!PyArg_ParseTuple(args, "Oii", &exception, &native_line, &source_line))
        return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception);
    add_traceback_entry(runtime, "init quop.celery", native_location{probe_native_file, native_line},
                        source_line, "quop\\celery.py");
    return nullptr;
}

// The native line an entry shows, read with the pending exception (if any)
// set aside and put back, as the module's failure exit reads it.
int native_line_for_traceback(int native_line)
{
    set_aside_exception pending(current_thread_state());
    native_line = native_line_to_show(runtime, native_line);
    pending.restore();
    return native_line;
}

PyObject *probe_native_line_for_traceback(PyObject *, PyObject *arg)
{
    long native_line = PyLong_AsLong(arg);
    if (native_line == -1 && PyErr_Occurred())
        return nullptr;
    int shown = native_line_for_traceback(static_cast<int>(native_line));
    if (PyErr_Occurred())
        return nullptr;
    return PyLong_FromLong(shown);
}

PyMethodDef probe_methods[] = {
    {"bind", probe_bind, METH_O, "Fill the record for a module, as its execution would."},
    {"unbind_runtime_module", probe_unbind_runtime_module, METH_NOARGS, nullptr},
    {"get_attribute", probe_get_attribute, METH_VARARGS, nullptr},
    {"get_builtin", probe_get_builtin, METH_O, nullptr},
    {"get_module_global", probe_get_module_global, METH_VARARGS, nullptr},
    {"lookup_site", probe_lookup_site, METH_O, nullptr},
    {"import_module", probe_import_module, METH_VARARGS, nullptr},
    {"import_from", probe_import_from, METH_VARARGS, nullptr},
    {"call_object", probe_call_object, METH_VARARGS, nullptr},
    {"call_no_args", probe_call_no_args, METH_O, nullptr},
    {"in_guards", probe_in_guards, METH_VARARGS, nullptr},
    {"eval_in_new_frame", probe_eval_in_new_frame, METH_VARARGS, nullptr},
    {"null_without_error", probe_null_without_error, METH_NOARGS, nullptr},
    {"native_noargs", probe_native_noargs, METH_VARARGS, nullptr},
    {"insert_code_location", probe_insert_code_location, METH_VARARGS, nullptr},
    {"find_code_location", probe_find_code_location, METH_O, nullptr},
    {"code_locations", probe_code_locations, METH_NOARGS, nullptr},
    {"bisect_code_locations", probe_bisect_code_locations, METH_VARARGS, nullptr},
    {"add_traceback_entry", probe_add_traceback_entry, METH_VARARGS, nullptr},
    {"raise_with_entry", probe_raise_with_entry, METH_VARARGS, nullptr},
    {"native_line_for_traceback", probe_native_line_for_traceback, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_definition = {
    PyModuleDef_HEAD_INIT, "runtime_probe", nullptr, -1, probe_methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_runtime_probe(void)
{
    PyObject *module = PyModule_Create(&probe_definition);
    if (module && add_probe_types(module) < 0)
        Py_CLEAR(module);
    return module;
}
