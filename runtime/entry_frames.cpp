// The code object and frame of a traceback entry.
#include "runtime/entry_frames.hpp"

#include "runtime/owned.hpp"

#ifdef Py_LIMITED_API
// The stable ABI has neither PyCode_NewEmpty nor PyFrame_New. Each line's
// code is a copy of a template that calls its one argument, all of it on its
// first line, renamed and moved with code.replace() to the entry's line. Its
// frame is the one the interpreter runs it in: the argument hands the
// exception back, and the interpreter records the entry as it unwinds that
// frame, exactly as for a Python function that raised.
//
// The template is importlib's _call_with_frames_removed, loaded in every
// interpreter, with a line table of our own that puts it on one line: the
// compilers of 3.12 and 3.13 crash when one of their own allocations fails
// partway, and the template is made when an import has failed, memory
// perhaps short. The line table is written in the format of 3.11 to 3.13
// and kept only when the interpreter reads it back as one line; elsewhere
// (a later version) the template is compiled, at the first entry.
namespace {

const char borrowed_module[] = "_frozen_importlib";
const char borrowed_function[] = "_call_with_frames_removed";
const char compiled_source[] = "lambda call: call()";

// Line-table entries of up to 8 code units each, of kind 13: a line, no
// columns, the line a signed delta from the last (0: the first line).
constexpr int max_code_units = 64;
constexpr int units_per_entry = 8;
constexpr unsigned char line_only_entry = 0x80 | (13 << 3);

// Bound to a one-item list that holds the exception it raises again; the
// list is emptied afterwards, so that the entry's frame, which keeps its
// argument, does not keep the exception whose traceback holds the frame.
PyObject *raise_pending(PyObject *holder, PyObject *)
{
    PyObject *exception = PyList_GetItem(holder, 0);
    Py_INCREF(exception);
    PyErr_SetRaisedException(exception);
    return nullptr;
}

PyMethodDef raise_pending_definition = {"raise_pending", raise_pending, METH_NOARGS, nullptr};

// 1 when the attribute name of object is the integer expected, 0 when it is
// another, -1 with an error.
int attribute_is(PyObject *object, const char *name, long expected)
{
    owned value(PyObject_GetAttrString(object, name));
    if (!value)
        return -1;
    long number = PyLong_AsLong(value.get());
    if (number == -1 && PyErr_Occurred())
        return -1;
    return number == expected;
}

// 1 when code is a code object of one positional argument that reads no
// global, attribute or closure: all it can do is call its argument. 0 when
// it is not, -1 with an error.
int calls_its_argument(PyObject *code)
{
    owned type_name(PyType_GetName(Py_TYPE(code)));
    if (!type_name)
        return -1;
    if (PyUnicode_CompareWithASCIIString(type_name.get(), "code") != 0)
        return 0;
    int shaped = attribute_is(code, "co_argcount", 1);
    if (shaped <= 0)
        return shaped;
    const char *empty[] = {"co_names", "co_freevars"};
    for (const char *name : empty) {
        owned value(PyObject_GetAttrString(code, name));
        if (!value)
            return -1;
        Py_ssize_t length = PyObject_Length(value.get());
        if (length < 0)
            return -1;
        if (length != 0)
            return 0;
    }
    return 1;
}

// 1 when every instruction of code is on line 1, 0 when not, -1 with an
// error.
int all_on_line_one(PyObject *code)
{
    owned ranges(PyObject_CallMethod(code, "co_lines", nullptr));
    if (!ranges)
        return -1;
    owned iterator(PyObject_GetIter(ranges.get()));
    if (!iterator)
        return -1;
    int seen = 0;
    while (owned range{PyIter_Next(iterator.get())}) {
        owned line(PySequence_GetItem(range.get(), 2));
        if (!line)
            return -1;
        long number = PyLong_AsLong(line.get());
        if (number == -1 && PyErr_Occurred())
            return -1;
        if (number != 1)
            return 0;
        ++seen;
    }
    if (PyErr_Occurred())
        return -1;
    return seen > 0;
}

// A copy of code on line 1 with a line table of our own; null with an
// error, or without when code is too long for it.
PyObject *on_line_one(runtime_state &runtime, PyObject *code)
{
    owned instructions(PyObject_GetAttrString(code, "co_code"));
    if (!instructions)
        return nullptr;
    Py_ssize_t bytes = PyBytes_Size(instructions.get());
    if (bytes < 0)
        return nullptr;
    Py_ssize_t units = bytes / 2;
    if (units == 0 || units > max_code_units)
        return nullptr;
    char table[2 * (max_code_units / units_per_entry)];
    Py_ssize_t size = 0;
    for (Py_ssize_t left = units; left > 0; left -= units_per_entry) {
        Py_ssize_t length = left < units_per_entry ? left : units_per_entry;
        table[size++] = static_cast<char>(line_only_entry | (length - 1));
        table[size++] = 0;  // no line delta
    }
    owned line_table(PyBytes_FromStringAndSize(table, size));
    if (!line_table)
        return nullptr;
    owned replace(PyObject_GetAttrString(code, "replace"));
    if (!replace)
        return nullptr;
    owned changes(Py_BuildValue("{sOsi}", "co_linetable", line_table.get(), "co_firstlineno", 1));
    if (!changes)
        return nullptr;
    return PyObject_Call(replace.get(), runtime.empty_tuple.get(), changes.get());
}

// importlib's code, or null: with an error when a lookup failed, without
// when the module, the function or its code is absent. A lookup that fails
// for want of memory must not lead to the compiler.
PyObject *borrowed_code()
{
    owned module_name(PyUnicode_FromString(borrowed_module));
    if (!module_name)
        return nullptr;
    owned module(PyImport_GetModule(module_name.get()));
    if (!module)
        return nullptr;
    owned function(PyObject_GetAttrString(module.get(), borrowed_function));
    if (!function) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError))
            PyErr_Clear();
        return nullptr;
    }
    PyObject *code = PyObject_GetAttrString(function.get(), "__code__");
    if (!code && PyErr_ExceptionMatches(PyExc_AttributeError))
        PyErr_Clear();
    return code;
}

// importlib's code moved onto one line, or null: with an error when a step
// failed, without when it is absent or not of that shape.
PyObject *borrowed_template(runtime_state &runtime)
{
    owned borrowed(borrowed_code());
    if (!borrowed)
        return nullptr;
    int shaped = calls_its_argument(borrowed.get());
    if (shaped <= 0)
        return nullptr;
    owned template_code(on_line_one(runtime, borrowed.get()));
    if (!template_code)
        return nullptr;
    shaped = all_on_line_one(template_code.get());
    return shaped > 0 ? template_code.release() : nullptr;
}

PyObject *compiled_template()
{
    owned module_code(Py_CompileString(compiled_source, "", Py_eval_input));
    if (!module_code)
        return nullptr;
    owned constants(PyObject_GetAttrString(module_code.get(), "co_consts"));
    if (!constants)
        return nullptr;
    owned lambda_code = owned::borrow(PyTuple_GetItem(constants.get(), 0));
    if (!lambda_code)
        return nullptr;
    int shaped = calls_its_argument(lambda_code.get());
    if (shaped > 0)
        shaped = all_on_line_one(lambda_code.get());
    if (shaped == 0)
        PyErr_SetString(PyExc_SystemError, "no template for traceback entries");
    return shaped > 0 ? lambda_code.release() : nullptr;
}

}  // namespace

int prepare_entry_code(runtime_state &runtime)
{
    if (runtime.entry_code_template)
        return 0;
    owned template_code(borrowed_template(runtime));
    if (!template_code && !PyErr_Occurred())
        template_code.reset(compiled_template());
    if (!template_code)
        return -1;
    // code.replace() reads the instructions, which the interpreter caches on
    // the code object the first time: read now, every copy costs the same.
    owned instructions(PyObject_GetAttrString(template_code.get(), "co_code"));
    if (!instructions)
        return -1;
    runtime.entry_code_template.reset(template_code.release());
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

void record_entry(PyObject *globals, PyObject *code, int, set_aside_exception &exception)
{
    owned pending(exception.take());
    owned holder(PyList_New(1));
    owned call;
    if (holder) {
        PyList_SetItem(holder.get(), 0, owned::borrow(pending.get()).release());
        call.reset(PyCFunction_NewEx(&raise_pending_definition, holder.get(), nullptr));
    }
    if (call) {
        PyObject *arguments[] = {call.get()};
        owned result(PyEval_EvalCodeEx(code, globals, nullptr, arguments, 1, nullptr, 0, nullptr,
                                       0, nullptr, nullptr));
        set_aside_exception raised(current_thread_state());
        PyList_SetItem(holder.get(), 0, owned::borrow(Py_None).release());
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

void record_entry(PyObject *globals, PyObject *code, int source_line,
                  set_aside_exception &exception)
{
    owned frame(reinterpret_cast<PyObject *>(
        PyFrame_New(current_thread_state(), reinterpret_cast<PyCodeObject *>(code), globals,
                    nullptr)));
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
