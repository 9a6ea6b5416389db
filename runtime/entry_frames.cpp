// The code object and frame of a traceback entry.
#include "runtime/entry_frames.hpp"

#include "runtime/owned.hpp"

#ifdef Py_LIMITED_API
// The stable ABI has neither PyCode_NewEmpty nor PyFrame_New. Each line's
// code is a copy of a template that calls its one argument, all of it on its
// first line, renamed and moved with code.replace() to the entry's line. A
// function of it runs in the module's globals: its argument hands the
// exception back, and the interpreter records the entry as it unwinds that
// frame, exactly as for a Python function that raised.
//
// The template is importlib's _call_with_frames_removed, loaded in every
// interpreter, given a line table of our own that puts it on one line: the
// compilers of 3.12 and 3.13 crash when one of their own allocations fails
// partway, and the template is made when an import has failed, memory
// perhaps short. The table is in the format of 3.11 to 3.13; on a later
// version, or should importlib's function ever read more than its
// arguments, the template is compiled instead, at the first entry.
namespace {

const char borrowed_module[] = "_frozen_importlib";
const char borrowed_function[] = "_call_with_frames_removed";
const char compiled_source[] = "lambda call: call()";

// Line-table entries of up to 8 code units each, of kind 13: a line and no
// columns, the line given as a delta from the one before (0: the first).
constexpr unsigned long first_unknown_line_tables = 0x030E0000;  // 3.14
constexpr Py_ssize_t max_code_units = 64;
constexpr Py_ssize_t units_per_entry = 8;
constexpr unsigned char line_only_entry = 0x80 | (13 << 3);

// Bound to a dictionary holding, under None, the exception it raises again
// (the module binds the dictionary functions anyway). The dictionary is
// emptied afterwards, so that the entry's frame, which keeps its argument,
// does not keep the exception whose traceback holds the frame.
PyObject *raise_pending(PyObject *holder, PyObject *)
{
    PyObject *exception = PyDict_GetItemWithError(holder, Py_None);
    if (!exception)
        return nullptr;
    Py_INCREF(exception);
    PyErr_SetRaisedException(exception);
    return nullptr;
}

PyMethodDef raise_pending_definition = {"raise_pending", raise_pending, METH_NOARGS, nullptr};

// importlib's function, or null: with an error when a lookup failed,
// without when the module or the function is absent. A lookup that fails for
// want of memory must not lead to the compiler.
PyObject *importlib_call()
{
    owned module_name(PyUnicode_InternFromString(borrowed_module));
    if (!module_name)
        return nullptr;
    PyObject *module = PyDict_GetItemWithError(PyImport_GetModuleDict(), module_name.get());
    if (!module)
        return nullptr;
    PyObject *function = PyObject_GetAttrString(module, borrowed_function);
    if (!function && PyErr_ExceptionMatches(PyExc_AttributeError))
        PyErr_Clear();
    return function;
}

// 1 when code reads nothing but its arguments (no global, attribute or
// closure), 0 when it does, -1 with an error.
int reads_only_its_arguments(PyObject *code)
{
    const char *names[] = {"co_names", "co_freevars"};
    for (const char *name : names) {
        owned value(PyObject_GetAttrString(code, name));
        if (!value)
            return -1;
        int empty = PyObject_Not(value.get());
        if (empty <= 0)
            return empty;
    }
    return 1;
}

// A line table that puts every one of units code units on the first line.
PyObject *one_line_table(Py_ssize_t units)
{
    char table[2 * (max_code_units / units_per_entry)];
    Py_ssize_t size = 0;
    for (Py_ssize_t left = units; left > 0; left -= units_per_entry) {
        Py_ssize_t length = left < units_per_entry ? left : units_per_entry;
        table[size++] = static_cast<char>(line_only_entry | (length - 1));
        table[size++] = 0;  // no line delta
    }
    return PyBytes_FromStringAndSize(table, size);
}

// function's code on line 1 with a line table of our own, or null: with an
// error when a step failed, without when it is not code to copy.
PyObject *one_line_copy(runtime_state &runtime, PyObject *function)
{
    if (Py_Version >= first_unknown_line_tables)
        return nullptr;
    owned code(PyObject_GetAttrString(function, "__code__"));
    if (!code) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError))
            PyErr_Clear();
        return nullptr;
    }
    int copyable = reads_only_its_arguments(code.get());
    if (copyable <= 0)
        return nullptr;
    owned instructions(PyObject_GetAttrString(code.get(), "co_code"));
    if (!instructions)
        return nullptr;
    Py_ssize_t units = PyObject_Size(instructions.get()) / 2;
    if (units < 0 || units > max_code_units)
        return nullptr;
    owned line_table(one_line_table(units));
    if (!line_table)
        return nullptr;
    owned replace(PyObject_GetAttrString(code.get(), "replace"));
    if (!replace)
        return nullptr;
    owned changes(Py_BuildValue("{sOsi}", "co_linetable", line_table.get(), "co_firstlineno", 1));
    if (!changes)
        return nullptr;
    return PyObject_Call(replace.get(), runtime.empty_tuple.get(), changes.get());
}

// A function of compiled_source, or null with an error. Evaluated by the
// builtin eval, so the module binds no compiler function of its own.
PyObject *compiled_call(runtime_state &runtime)
{
    owned evaluate(PyObject_GetAttrString(runtime.builtins_module.get(), "eval"));
    if (!evaluate)
        return nullptr;
    owned arguments(Py_BuildValue("(s{})", compiled_source));
    if (!arguments)
        return nullptr;
    return PyObject_Call(evaluate.get(), arguments.get(), nullptr);
}

}  // namespace

int prepare_entry_code(runtime_state &runtime)
{
    if (runtime.entry_code_template)
        return 0;
    owned function(importlib_call());
    owned code;
    if (function)
        code.reset(one_line_copy(runtime, function.get()));
    if (PyErr_Occurred())
        return -1;
    if (!code) {
        function.reset(compiled_call(runtime));
        if (!function)
            return -1;
        code.reset(PyObject_GetAttrString(function.get(), "__code__"));
        if (!code)
            return -1;
    }
    // code.replace() reads the instructions, which the interpreter caches on
    // the code object the first time: read now, every copy costs the same.
    owned instructions(PyObject_GetAttrString(code.get(), "co_code"));
    if (!instructions)
        return -1;
    // The function's type makes functions of the copies; it checks they are
    // code.
    runtime.entry_function_type.reset_to_borrowed(
        reinterpret_cast<PyObject *>(Py_TYPE(function.get())));
    runtime.entry_code_template.reset(code.release());
    return 0;
}

PyObject *new_entry_code(runtime_state &runtime, PyObject *file, PyObject *name, int first_line)
{
    if (prepare_entry_code(runtime) < 0)
        return nullptr;
    owned replace(PyObject_GetAttrString(runtime.entry_code_template.get(), "replace"));
    if (!replace)
        return nullptr;
    owned changes(Py_BuildValue("{sOsOsOsi}", "co_filename", file, "co_name", name,
                                "co_qualname", name, "co_firstlineno", first_line));
    if (!changes)
        return nullptr;
    return PyObject_Call(replace.get(), runtime.empty_tuple.get(), changes.get());
}

namespace {
// Calls a function of code, in globals, with raise_pending bound to holder.
void run_entry_code(runtime_state &runtime, PyObject *code, PyObject *holder)
{
    owned call(PyCFunction_NewEx(&raise_pending_definition, holder, nullptr));
    if (!call)
        return;
    owned definition(PyTuple_Pack(2, code, runtime.globals.get()));
    if (!definition)
        return;
    owned function(PyObject_Call(runtime.entry_function_type.get(), definition.get(), nullptr));
    if (!function)
        return;
    owned arguments(PyTuple_Pack(1, call.get()));
    if (!arguments)
        return;
    owned result(PyObject_Call(function.get(), arguments.get(), nullptr));
}
}  // namespace

void record_entry(runtime_state &runtime, PyObject *code, int, set_aside_exception &exception)
{
    owned pending(exception.take());
    owned holder(PyDict_New());
    if (holder && PyDict_SetItem(holder.get(), Py_None, pending.get()) == 0) {
        run_entry_code(runtime, code, holder.get());
        set_aside_exception raised(current_thread_state());
        // None's hash is its own and the item is there: this cannot fail.
        PyDict_DelItem(holder.get(), Py_None);
        raised.restore();
    }
    // Whatever comes back, the import's exception stands: with the entry
    // when the frame raised it, without when something else was raised
    // first (the recursion limit, an audit hook, a trace function) or
    // the frame could not be made.
    owned raised(PyErr_GetRaisedException());
    PyErr_SetRaisedException(pending.release());
}
#else
#include <frameobject.h>

int prepare_entry_code(runtime_state &)
{
    return 0;
}

#if PY_VERSION_HEX >= 0x030B0000
// From 3.11 frames are opaque and report the line of their code's current
// instruction: the interpreter's empty code has three instructions, all on
// the first line, so a fresh frame of it is at the entry's line.
PyObject *new_entry_code(runtime_state &, PyObject *file, PyObject *name, int first_line)
{
    const char *file_text = PyUnicode_AsUTF8(file);
    if (!file_text)
        return nullptr;
    const char *name_text = PyUnicode_AsUTF8(name);
    if (!name_text)
        return nullptr;
    return reinterpret_cast<PyObject *>(PyCode_NewEmpty(file_text, name_text, first_line));
}

namespace {
void set_frame_line(PyFrameObject *, int) {}
}  // namespace
#else
// No instructions at all: the frame's line is set by hand.
PyObject *new_entry_code(runtime_state &runtime, PyObject *file, PyObject *name, int first_line)
{
    PyObject *empty_tuple = runtime.empty_tuple.get();
    PyObject *empty_bytes = runtime.empty_bytes.get();
    return reinterpret_cast<PyObject *>(
        PyCode_New(0, 0, 0, 0, 0, empty_bytes, empty_tuple, empty_tuple, empty_tuple,
                   empty_tuple, empty_tuple, file, name, first_line, empty_bytes));
}

namespace {
void set_frame_line(PyFrameObject *frame, int line)
{
    frame->f_lineno = line;
}
}  // namespace
#endif

void record_entry(runtime_state &runtime, PyObject *code, int source_line,
                  set_aside_exception &exception)
{
    owned frame(reinterpret_cast<PyObject *>(
        PyFrame_New(current_thread_state(), reinterpret_cast<PyCodeObject *>(code),
                    runtime.globals.get(), nullptr)));
    if (!frame) {
        // The import's exception stands, without the entry.
        PyErr_Clear();
        exception.restore();
        return;
    }
    auto *entry_frame = reinterpret_cast<PyFrameObject *>(frame.get());
    set_frame_line(entry_frame, source_line);
    exception.restore();
    PyTraceBack_Here(entry_frame);
}
#endif
