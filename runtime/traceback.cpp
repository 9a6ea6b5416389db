// Traceback entries for a failed import: a code object per line, cached for
// the life of the process, and a fresh frame for each entry.
#include "runtime/traceback.hpp"

#include <frameobject.h>

#include <cstring>
#include <utility>

#include "quop/celery.hpp"
#include "runtime/names.hpp"
#include "runtime/owned.hpp"

namespace {

// Where every step that reports a native line is coded.
const char native_source_file[] = "quop/celery.cpp";

constexpr std::int32_t code_location_growth = 64;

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

// The option's raw value, borrowed; null when it is absent.
PyObject *cline_in_traceback_option(PyObject *runtime_module, PyObject *name, owned &fetched)
{
    PyObject **dict_slot = _PyObject_GetDictPtr(runtime_module);
    if (dict_slot && *dict_slot) {
        PyObject *dict = *dict_slot;
        lookup_cache &cache = module_state.cline_in_traceback_option;
        if (dict_version_of(dict) != cache.dict_version) {
            PyObject *value = dict_lookup_with_cached_hash(dict, name);
            cache.dict_version = dict_version_of(dict);
            cache.value = value;
        }
        return cache.value;
    }
    fetched.reset(get_attribute(runtime_module, name));
    if (!fetched) {
        PyErr_Clear();
        return nullptr;
    }
    return PyObject_Not(fetched.get()) ? Py_False : Py_True;
}

}  // namespace

int native_line_for_traceback(PyThreadState *thread_state, int native_line)
{
    PyObject *runtime_module = module_state.runtime_module.get();
    if (!runtime_module)
        return native_line;

    // The option is read with no exception pending, and whatever reading it
    // raises is dropped when the import's own exception is put back.
    set_aside_exception import_error(thread_state);

    // A set-up step that fails before the text constants are built leaves
    // the option's name unset; it is made here so the option reads the same.
    owned made_name;
    PyObject *name = module_state.str_cline_in_traceback.get();
    if (!name) {
        made_name.reset(PyUnicode_InternFromString("cline_in_traceback"));
        if (made_name && PyObject_Hash(made_name.get()) == -1)
            made_name.reset();
        name = made_name.get();
    }

    owned fetched;
    PyObject *option = name ? cline_in_traceback_option(runtime_module, name, fetched) : nullptr;
    if (!option) {
        native_line = 0;
        // Off by default, and visible as such to whoever looks.
        if (name)
            PyObject_SetAttr(runtime_module, name, Py_False);
    } else if (option == Py_False) {
        native_line = 0;
    } else if (option != Py_True && PyObject_Not(option) != 0) {
        native_line = 0;
    }

    import_error.restore();
    return native_line;
}

std::int32_t bisect_code_locations(const code_location *entries, std::int32_t count,
                                   std::int32_t line_key)
{
    if (count > 0 && line_key > entries[count - 1].line_key)
        return count;
    std::int32_t start = 0;
    std::int32_t end = count - 1;
    std::int32_t mid = 0;
    while (start < end) {
        mid = start + (end - start) / 2;
        if (line_key < entries[mid].line_key)
            end = mid;
        else if (line_key > entries[mid].line_key)
            start = mid + 1;
        else
            return mid;
    }
    if (count == 0 || line_key <= entries[mid].line_key)
        return mid;
    return mid + 1;
}

PyObject *find_code_location(std::int32_t line_key)
{
    const code_location_cache &cache = module_state.code_locations;
    if (line_key == 0 || !cache.entries)
        return nullptr;
    std::int32_t position = bisect_code_locations(cache.entries, cache.count, line_key);
    if (position >= cache.count || cache.entries[position].line_key != line_key)
        return nullptr;
    PyObject *code = cache.entries[position].code;
    Py_INCREF(code);
    return code;
}

// Allocation failures leave the cache as it was: the entry is still made,
// only not remembered.
void insert_code_location(std::int32_t line_key, PyObject *code)
{
    code_location_cache &cache = module_state.code_locations;
    if (line_key == 0)
        return;
    if (!cache.entries) {
        auto *entries = static_cast<code_location *>(
            PyMem_Malloc(code_location_growth * sizeof(code_location)));
        if (!entries)
            return;
        Py_INCREF(code);
        entries[0] = code_location{code, line_key};
        cache.entries = entries;
        cache.count = 1;
        cache.capacity = code_location_growth;
        return;
    }
    std::int32_t position = bisect_code_locations(cache.entries, cache.count, line_key);
    if (cache.count == cache.capacity) {
        std::int32_t capacity = cache.capacity + code_location_growth;
        auto *entries = static_cast<code_location *>(
            PyMem_Realloc(cache.entries, static_cast<size_t>(capacity) * sizeof(code_location)));
        if (!entries)
            return;
        cache.entries = entries;
        cache.capacity = capacity;
    }
    std::memmove(&cache.entries[position + 1], &cache.entries[position],
                 static_cast<size_t>(cache.count - position) * sizeof(code_location));
    Py_INCREF(code);
    cache.entries[position] = code_location{code, line_key};
    ++cache.count;
}

PyObject *make_code_location(const char *function_name, int native_line, int source_line,
                             const char *file_name)
{
    owned file_text(PyUnicode_FromString(file_name));
    if (!file_text)
        return nullptr;
    owned function_text(native_line
                            ? PyUnicode_FromFormat("%s (%s:%d)", function_name,
                                                   native_source_file, native_line)
                            : PyUnicode_FromString(function_name));
    if (!function_text)
        return nullptr;
    PyObject *empty_tuple = module_state.empty_tuple.get();
    PyObject *empty_bytes = module_state.empty_bytes.get();
    return reinterpret_cast<PyObject *>(
        PyCode_New(0, 0, 0, 0, 0, empty_bytes, empty_tuple, empty_tuple, empty_tuple,
                   empty_tuple, empty_tuple, file_text.get(), function_text.get(), source_line,
                   empty_bytes));
}

void add_traceback_entry(const char *function_name, int native_line, int source_line,
                         const char *file_name)
{
    PyThreadState *thread_state = _PyThreadState_UncheckedGet();
    if (native_line)
        native_line = native_line_for_traceback(thread_state, native_line);
    std::int32_t line_key = native_line ? -native_line : source_line;

    owned code(find_code_location(line_key));
    if (!code) {
        code.reset(make_code_location(function_name, native_line, source_line, file_name));
        if (!code)
            return;
        insert_code_location(line_key, code.get());
    }
    // The interpreter makes no frame while an exception is pending and the
    // globals have no __builtins__ yet (a set-up step failed before it was
    // set), so the import's exception is set aside meanwhile.
    set_aside_exception import_error(thread_state);
    owned frame(reinterpret_cast<PyObject *>(
        PyFrame_New(thread_state, reinterpret_cast<PyCodeObject *>(code.get()),
                    module_state.module_dict.get(), nullptr)));
    if (!frame)
        return;  // the frame's own error is the one left pending
    import_error.restore();
    reinterpret_cast<PyFrameObject *>(frame.get())->f_lineno = source_line;
    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}
