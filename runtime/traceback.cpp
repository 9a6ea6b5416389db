// Traceback entries for a failed import: a code object per line, cached for
// the life of the interpreter, and a fresh frame for each entry.
#include "runtime/traceback.hpp"

#include "runtime/compat.hpp"
#include "runtime/entry_frames.hpp"
#include "runtime/names.hpp"
#include "runtime/owned.hpp"

namespace {

constexpr std::int32_t code_location_growth = 64;

enum class option_setting { absent, off, on };

// Reads cline_in_traceback from the shared module; no exception may be
// pending, and whatever a truth test raises is left for the caller to drop.
option_setting read_cline_in_traceback(runtime_state &runtime, PyObject *shared_module,
                                       PyObject *name)
{
    owned instance_dict(instance_dict_of(shared_module));
    if (PyObject *dict = instance_dict.get()) {
        lookup_cache &cache = runtime.option_cache;
        PyObject *value = cache.value;  // borrowed
        std::uint64_t version = dict_version_of(dict);
        if (version == 0 || version != cache.dict_version) {
            value = dict_lookup_with_cached_hash(dict, name);
            // A lookup that raised (a key whose comparison fails) counts as
            // absent, and its error must not stay pending for the store.
            if (!value)
                PyErr_Clear();
            cache.dict_version = version;
            cache.value = version ? value : nullptr;  // kept only with a version
        }
        if (!value)
            return option_setting::absent;
        if (value == Py_True)
            return option_setting::on;
        if (value == Py_False)
            return option_setting::off;
        return PyObject_Not(value) == 0 ? option_setting::on : option_setting::off;
    }
    owned fetched(get_attribute(shared_module, name));
    if (!fetched) {
        PyErr_Clear();
        return option_setting::absent;
    }
    return PyObject_Not(fetched.get()) == 0 ? option_setting::on : option_setting::off;
}

}  // namespace

int native_line_to_show(runtime_state &runtime, int native_line)
{
    PyObject *shared_module = runtime.shared_module.get();
    if (!shared_module)
        return native_line;

    // A set-up step that fails before the texts are built leaves the
    // option's name unset; it is made here so the option reads the same.
    owned made_name;
    PyObject *name = runtime.option_name.get();
    if (!name) {
        made_name.reset(PyUnicode_InternFromString("cline_in_traceback"));
        if (made_name && PyObject_Hash(made_name.get()) == -1)
            made_name.reset();
        name = made_name.get();
        if (!name)
            return 0;
    }

    switch (read_cline_in_traceback(runtime, shared_module, name)) {
    case option_setting::on:
        return native_line;
    case option_setting::off:
        return 0;
    case option_setting::absent:
        break;
    }
    // Off by default, and visible as such to whoever looks.
    PyObject_SetAttr(shared_module, name, Py_False);
    return 0;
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

PyObject *find_code_location(const code_location_cache &cache, std::int32_t line_key)
{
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
void insert_code_location(code_location_cache &cache, std::int32_t line_key, PyObject *code)
{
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
    // Shifted by hand: memmove would be one more library function to bind.
    for (std::int32_t i = cache.count; i > position; --i)
        cache.entries[i] = cache.entries[i - 1];
    Py_INCREF(code);
    cache.entries[position] = code_location{code, line_key};
    ++cache.count;
}

PyObject *make_code_location(runtime_state &runtime, const char *function_name,
                             native_location native, int source_line, const char *file_name)
{
    // Both texts through PyUnicode_FromFormat, so that they decode alike and
    // the module binds one function fewer at load.
    owned file_text(PyUnicode_FromFormat("%s", file_name));
    if (!file_text)
        return nullptr;
    owned function_text(native.line ? PyUnicode_FromFormat("%s (%s:%d)", function_name,
                                                           native.file, native.line)
                                    : PyUnicode_FromFormat("%s", function_name));
    if (!function_text)
        return nullptr;
    return new_entry_code(runtime, file_text.get(), function_text.get(), source_line);
}

void add_traceback_entry(runtime_state &runtime, const char *function_name,
                         native_location native, int source_line, const char *file_name)
{
    PyThreadState *thread_state = current_thread_state();
    // The entry is built with the import's exception set aside, as the
    // interpreter's own traceback helper does: the option is read, the code
    // made and the frame created (which the interpreter refuses while an
    // exception is pending and the globals have no __builtins__ yet) with
    // nothing pending. Should a step fail, the import's exception stands
    // without the entry.
    set_aside_exception import_error(thread_state);
    if (!import_error)
        return;  // nothing to add an entry to
    if (native.line)
        native.line = native_line_to_show(runtime, native.line);
    PyErr_Clear();  // what a truth test of the option raised
    std::int32_t line_key = native.line ? -native.line : source_line;

    owned code(find_code_location(runtime.code_locations, line_key));
    if (!code) {
        code.reset(make_code_location(runtime, function_name, native, source_line, file_name));
        if (!code) {
            // The import's own exception stands, without the entry.
            PyErr_Clear();
            import_error.restore();
            return;
        }
        insert_code_location(runtime.code_locations, line_key, code.get());
    }
    record_entry(runtime, code.get(), source_line, import_error);
}
