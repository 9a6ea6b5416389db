// The code object and frame of a traceback entry.
#include "runtime/entry_frames.hpp"

#include "runtime/owned.hpp"

#ifdef Py_LIMITED_API
// The stable ABI has neither PyCode_NewEmpty nor PyFrame_New. A one-line
// call is compiled once per process, and each line's code is a copy of it
// renamed and moved with code.replace() so that the call sits on the
// entry's line. Its frame is the one the interpreter runs it in: the call
// hands the exception back, and the interpreter records the entry as it
// unwinds that frame, exactly as for a Python function that raised. It is
// compiled at a process's first entry, not at every import, which it would
// cost a fifth more; the compilers of 3.12 and 3.13 can crash when one of
// their own allocations fails, and that first entry compiles while nothing
// else has failed but the import.
namespace {

const char entry_call_name[] = "raise_pending";
const char entry_source[] = "raise_pending()\n";

// Bound to the exception it raises again.
PyObject *raise_pending(PyObject *exception, PyObject *)
{
    Py_INCREF(exception);
    PyErr_SetRaisedException(exception);
    return nullptr;
}

PyMethodDef raise_pending_definition = {entry_call_name, raise_pending, METH_NOARGS, nullptr};

}  // namespace

int prepare_entry_code(runtime_state &runtime)
{
    if (runtime.entry_code_template)
        return 0;
    owned compiled(Py_CompileString(entry_source, "", Py_file_input));
    if (!compiled)
        return -1;
    // code.replace() reads the instructions, which the interpreter caches on
    // the code object the first time: read now, every copy costs the same.
    owned instructions(PyObject_GetAttrString(compiled.get(), "co_code"));
    if (!instructions)
        return -1;
    runtime.entry_code_template.reset(compiled.release());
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

// Runs code with raise_pending, bound to exception, among its locals.
void run_entry_code(PyObject *globals, PyObject *code, PyObject *exception)
{
    owned call(PyCFunction_NewEx(&raise_pending_definition, exception, nullptr));
    if (!call)
        return;
    // The call is found among the frame's locals, so the module's globals
    // stay as they are.
    owned locals(PyDict_New());
    if (!locals || PyDict_SetItemString(locals.get(), entry_call_name, call.get()) < 0)
        return;
    call.reset();
    owned result(PyEval_EvalCode(code, globals, locals.get()));
    // The frame keeps its locals: emptied, they no longer hold the exception
    // whose traceback holds the frame.
    set_aside_exception raised(current_thread_state());
    PyDict_Clear(locals.get());
    raised.restore();
}

void record_entry(PyObject *globals, PyObject *code, int, set_aside_exception &exception)
{
    owned pending(exception.take());
    run_entry_code(globals, code, pending.get());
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
