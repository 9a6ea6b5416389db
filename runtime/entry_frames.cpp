// The code object and frame of a traceback entry.
#include "runtime/entry_frames.hpp"

#include <utility>

#include "runtime/owned.hpp"

namespace {
// Adds an entry for frame to the pending exception's traceback. When that
// fails for want of memory, the exception stands as it was, without the
// entry: the interpreter would raise the MemoryError in its place.
#if QUOP_TARGET_VERSION >= 0x030C0000
void add_frame_to_traceback(PyObject *frame)
{
    PyObject *pending = PyErr_GetRaisedException();
    owned import_error(owned::borrow(pending));
    PyErr_SetRaisedException(pending);
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame)) < 0) {
        owned memory_error(PyErr_GetRaisedException());
        PyErr_SetRaisedException(import_error.release());
    }
}
#else
void add_frame_to_traceback(PyObject *frame)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    owned kept_type(owned::borrow(type)), kept_value(owned::borrow(value)),
        kept_traceback(owned::borrow(traceback));
    PyErr_Restore(type, value, traceback);
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame)) < 0) {
        PyErr_Clear();
        PyErr_Restore(kept_type.release(), kept_value.release(), kept_traceback.release());
    }
}
#endif
}  // namespace

#ifdef Py_LIMITED_API
// The stable ABI has neither PyCode_NewEmpty nor PyFrame_New. The frame of
// an entry is that of a generator made of the entry's code and never
// started: calling a generator function runs none of its body, so no trace
// or profile function sees it, no signal handler runs in it, and nothing is
// compiled. Its frame is real: the module's globals, the entry's code, the
// line of the instruction that made the generator.
//
// The template is a generator function that every interpreter loads at
// start-up, codecs.iterencode, copied with a line table of our own that puts
// all of it on its first line, so the frame stays at the entry's line after
// the generator is gone. Where that table cannot be used (its format is the
// one of 3.11 to 3.13, and a copy's frames must be at its line, while the
// generator lives and once it is gone), the template keeps its own table:
// the instruction that makes a generator is on its first line, so the entry
// is at the right line all the same, though the frame's f_lineno may move
// once the generator is gone. Either is checked on a generator made once,
// before any entry is trusted; a template that fails the check, or is not
// there, gives no entries, and the import's exception stands alone.
namespace {

const char template_module[] = "codecs";
const char template_function[] = "iterencode";

// Code flags, as the inspect module documents them.
constexpr long generator_flag = 0x20;
constexpr long other_kinds_of_generator = 0x80 | 0x100 | 0x200;  // coroutines, async
constexpr long max_template_arguments = 8;

// Line-table entries of up to 8 code units each, of kind 13: a line and no
// columns, the line given as a delta from the one before (0: the first).
constexpr unsigned long first_unknown_line_tables = 0x030E0000;  // 3.14
constexpr Py_ssize_t max_code_units = 256;
constexpr Py_ssize_t units_per_entry = 8;
constexpr unsigned char line_only_entry = 0x80 | (13 << 3);

// The value of a small non-negative int (below 2**61 - 1, as every count,
// line and flag word here is): its hash, which the numeric types define as
// the value itself. -1 with an error.
long small_int_value(PyObject *number)
{
    return static_cast<long>(PyObject_Hash(number));
}

// The small int attribute name of object, or -1 with an error.
long int_attribute(PyObject *object, const char *name)
{
    owned value(PyObject_GetAttrString(object, name));
    if (!value)
        return -1;
    return small_int_value(value.get());
}

// 1 when type is the interpreter's own type of that name (a static type:
// nothing made at run time is one), 0 when not, -1 with an error. Names
// compare by their hashes, as only a compiled extension makes static types.
int is_builtin_type(PyTypeObject *type, const char *name)
{
    PyObject *type_object = reinterpret_cast<PyObject *>(type);
    long flags = int_attribute(type_object, "__flags__");
    if (flags == -1)
        return -1;
    if (flags & Py_TPFLAGS_HEAPTYPE)
        return 0;
    owned type_name(PyObject_GetAttrString(type_object, "__name__"));
    if (!type_name)
        return -1;
    owned expected(PyUnicode_InternFromString(name));
    if (!expected)
        return -1;
    Py_hash_t seen = PyObject_Hash(type_name.get());
    Py_hash_t wanted = PyObject_Hash(expected.get());
    if (seen == -1 || wanted == -1)
        return -1;
    return seen == wanted;
}

// The template function, or null: with an error when a lookup failed,
// without when it is absent or not a plain function. Read from the
// module's dictionary, so that no hook of a module runs.
PyObject *template_function_object()
{
    owned module_key(PyUnicode_InternFromString(template_module));
    if (!module_key)
        return nullptr;
    PyObject *module = PyDict_GetItemWithError(PyImport_GetModuleDict(), module_key.get());
    if (!module || !PyModule_Check(module))
        return nullptr;
    PyObject *namespace_dict = PyModule_GetDict(module);
    owned key(PyUnicode_InternFromString(template_function));
    if (!key)
        return nullptr;
    PyObject *function = PyDict_GetItemWithError(namespace_dict, key.get());
    if (!function)
        return nullptr;
    int plain = is_builtin_type(Py_TYPE(function), "function");
    if (plain <= 0)
        return nullptr;
    Py_INCREF(function);
    return function;
}

// 1 when code makes a generator that can be had without running anything
// (no cells to make, no keyword-only arguments, few arguments), 0 when
// not, -1 with an error.
int is_plain_generator_code(PyObject *code)
{
    int is_code = is_builtin_type(Py_TYPE(code), "code");
    if (is_code <= 0)
        return is_code;
    long flags = int_attribute(code, "co_flags");
    if (flags == -1)
        return -1;
    if (!(flags & generator_flag) || (flags & other_kinds_of_generator))
        return 0;
    const char *empty_tuples[] = {"co_freevars", "co_cellvars"};
    for (const char *name : empty_tuples) {
        owned value(PyObject_GetAttrString(code, name));
        if (!value)
            return -1;
        int empty = PyObject_Not(value.get());
        if (empty <= 0)
            return empty;
    }
    long keyword_only = int_attribute(code, "co_kwonlyargcount");
    if (keyword_only == -1)
        return -1;
    long arguments = int_attribute(code, "co_argcount");
    if (arguments == -1)
        return -1;
    return keyword_only == 0 && arguments >= 0 && arguments <= max_template_arguments;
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

// code.replace(**changes) for changes built by Py_BuildValue from format.
template <typename... Values>
PyObject *replaced(runtime_state &runtime, PyObject *code, const char *format, Values... values)
{
    owned replace(PyObject_GetAttrString(code, "replace"));
    if (!replace)
        return nullptr;
    owned changes(Py_BuildValue(format, values...));
    if (!changes)
        return nullptr;
    return PyObject_Call(replace.get(), runtime.empty_tuple.get(), changes.get());
}

// code on line 1 with a line table of our own, or null: with an error when
// a step failed, without when this interpreter's tables are not known to be
// in that format or code is too long for it.
PyObject *one_line_copy(runtime_state &runtime, PyObject *code)
{
    if (Py_Version >= first_unknown_line_tables)
        return nullptr;
    owned instructions(PyObject_GetAttrString(code, "co_code"));
    if (!instructions)
        return nullptr;
    Py_ssize_t size = PyObject_Size(instructions.get());
    if (size < 0)
        return nullptr;
    Py_ssize_t units = size / 2;
    if (units > max_code_units)
        return nullptr;
    owned line_table(one_line_table(units));
    if (!line_table)
        return nullptr;
    return replaced(runtime, code, "{sOsi}", "co_linetable", line_table.get(), "co_firstlineno", 1);
}

// An unstarted generator of code in the runtime's globals, made without
// running any of code; null with an error.
PyObject *unstarted_generator(runtime_state &runtime, PyObject *code)
{
    owned definition(PyTuple_Pack(2, code, runtime.globals.get()));
    if (!definition)
        return nullptr;
    owned function(PyObject_Call(runtime.entry_function_type.get(), definition.get(), nullptr));
    if (!function)
        return nullptr;
    return PyObject_Call(function.get(), runtime.entry_arguments.get(), nullptr);
}

// The frame of an unstarted generator, or null: with an error when a step
// failed, without when it has none.
PyObject *frame_of(PyObject *generator)
{
    owned frame(PyObject_GetAttrString(generator, "gi_frame"));
    if (!frame)
        return nullptr;
    int is_frame = is_builtin_type(Py_TYPE(frame.get()), "frame");
    if (is_frame <= 0)
        return nullptr;
    return frame.release();
}

// The line of the frame of a generator of code, made as an entry makes it,
// while the generator lives and once it is gone; 0 for no frame, -1 with an
// error.
struct frame_lines {
    long while_alive;
    long once_gone;
};

frame_lines lines_of_an_entry_frame(runtime_state &runtime, PyObject *code)
{
    owned generator(unstarted_generator(runtime, code));
    if (!generator)
        return {-1, -1};
    owned frame(frame_of(generator.get()));
    if (!frame)
        return PyErr_Occurred() ? frame_lines{-1, -1} : frame_lines{0, 0};
    long while_alive = int_attribute(frame.get(), "f_lineno");
    if (while_alive == -1)
        return {-1, -1};
    generator.reset();
    return {while_alive, int_attribute(frame.get(), "f_lineno")};
}

// The code entries copy: code on one line where this interpreter's frames
// of it are at that line, alive or gone; else code itself where its frames
// are at its first line while alive. Null: with an error when a step
// failed, without when neither holds.
PyObject *entry_template(runtime_state &runtime, PyObject *code)
{
    owned copy(one_line_copy(runtime, code));
    if (copy) {
        frame_lines lines = lines_of_an_entry_frame(runtime, copy.get());
        if (lines.while_alive == -1 || lines.once_gone == -1)
            return nullptr;
        if (lines.while_alive == 1 && lines.once_gone == 1)
            return copy.release();
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
    frame_lines lines = lines_of_an_entry_frame(runtime, code);
    if (lines.while_alive == -1 || lines.once_gone == -1)
        return nullptr;
    long first_line = int_attribute(code, "co_firstlineno");
    if (first_line == -1)
        return nullptr;
    return lines.while_alive == first_line ? owned::borrow(code).release() : nullptr;
}

}  // namespace

int prepare_entry_code(runtime_state &runtime)
{
    if (runtime.entry_code_template)
        return 0;
    owned function(template_function_object());
    if (!function)
        return PyErr_Occurred() ? -1 : 0;
    owned code(PyObject_GetAttrString(function.get(), "__code__"));
    if (!code)
        return -1;
    int plain = is_plain_generator_code(code.get());
    if (plain <= 0)
        return plain;
    long arguments = int_attribute(code.get(), "co_argcount");
    if (arguments == -1)
        return -1;
    // Every argument is None: the generator never reads one. PyTuple_Pack
    // reads only the first `arguments` of them.
    PyObject *none = Py_None;
    runtime.entry_arguments.reset(
        PyTuple_Pack(arguments, none, none, none, none, none, none, none, none));
    if (!runtime.entry_arguments)
        return -1;
    // The function's type makes functions of the code; it checks it is code.
    runtime.entry_function_type.reset_to_borrowed(
        reinterpret_cast<PyObject *>(Py_TYPE(function.get())));
    code.reset(entry_template(runtime, code.get()));
    if (!code)
        return PyErr_Occurred() ? -1 : 0;
    // code.replace() reads the instructions, which the interpreter caches on
    // the code object the first time: read now, every copy costs the same.
    owned instructions(PyObject_GetAttrString(code.get(), "co_code"));
    if (!instructions)
        return -1;
    runtime.entry_code_template.reset(code.release());
    return 0;
}

PyObject *new_entry_code(runtime_state &runtime, PyObject *file, PyObject *name, int first_line)
{
    if (prepare_entry_code(runtime) < 0)
        return nullptr;
    PyObject *code = runtime.entry_code_template.get();
    if (!code)
        return nullptr;  // no entries: the import's exception stands alone
    return replaced(runtime, code, "{sOsOsOsi}", "co_filename", file, "co_name", name,
                    "co_qualname", name, "co_firstlineno", first_line);
}

void record_entry(runtime_state &runtime, PyObject *code, int, set_aside_exception &exception)
{
    owned pending(exception.take());
    owned generator(unstarted_generator(runtime, code));
    owned frame(generator ? frame_of(generator.get()) : nullptr);
    // A step that failed (memory, the recursion limit, an audit hook) leaves
    // the import's exception without the entry.
    PyErr_Clear();
    PyErr_SetRaisedException(pending.release());
    if (frame)
        add_frame_to_traceback(frame.get());
    // The generator goes with the entry made: its frame stays, at its line.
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
    add_frame_to_traceback(frame.get());
}
#endif
