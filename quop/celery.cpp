// quop.celery: the Celery application of the quop Django project.
//
// Importing the module defaults DJANGO_SETTINGS_MODULE, creates `app` with
// the routes that send unzip, delete_path and download to the queue "quop",
// configures it from the Django settings under the CELERY namespace, and
// has it discover the project's tasks.
//
// The module uses multi-phase initialisation. Its state is process-wide, so
// it can be loaded into one interpreter per process only, and a successful
// execution is never repeated. A failing step hands its location (the line
// of the statement in quop\celery.py, and the line here) to one failure
// exit, which adds a traceback entry and gives up the module.
#include "quop/celery.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "runtime/calls.hpp"
#include "runtime/compat.hpp"
#include "runtime/names.hpp"
#include "runtime/owned.hpp"
#include "runtime/traceback.hpp"

celery_module_state module_state;

namespace {

// The interpreter that first created the module, which holds it while it
// lives, whether its imports succeed or fail; -1 while none does.
std::int64_t main_interpreter_id = -1;

const char module_full_name[] = "quop.celery";
const char source_file_name[] = "quop\\celery.py";
const char traceback_function_name[] = "init quop.celery";

struct step_location {
    int source_line;         // the statement's line in quop\celery.py; 0 when none failed
    native_location native;  // where the step is coded

    explicit operator bool() const { return source_line != 0; }
};

// The location of the step coded on this line, for a statement at source_line.
#define STEP_AT(source_line) (step_location{(source_line), NATIVE_HERE})

constexpr step_location no_step_failed{0, {nullptr, 0}};

// ---------------------------------------------------------------------------
// Constant tables

struct string_constant {
    kept *slot;
    const char *text;
    Py_ssize_t size;  // including the terminator
    bool is_text;
    bool interned;
};

#define TEXT_CONSTANT(field, literal, interned) \
    {&module_state.field, literal, sizeof(literal), true, interned}

const string_constant string_constant_table[] = {
    TEXT_CONSTANT(str_CELERY, "CELERY", true),
    TEXT_CONSTANT(str_Celery, "Celery", true),
    TEXT_CONSTANT(str_DJANGO_SETTINGS_MODULE, "DJANGO_SETTINGS_MODULE", true),
    TEXT_CONSTANT(str_app, "app", true),
    TEXT_CONSTANT(str_autodiscover_tasks, "autodiscover_tasks", true),
    TEXT_CONSTANT(str_celery, "celery", true),
    TEXT_CONSTANT(runtime.option_name, "cline_in_traceback", true),
    TEXT_CONSTANT(str_config_from_object, "config_from_object", true),
    TEXT_CONSTANT(str_delete_path, "delete_path", true),
    TEXT_CONSTANT(str_django_conf_settings, "django.conf:settings", false),
    TEXT_CONSTANT(str_download, "download", true),
    TEXT_CONSTANT(str_environ, "environ", true),
    TEXT_CONSTANT(str_namespace, "namespace", true),
    TEXT_CONSTANT(str_os, "os", true),
    TEXT_CONSTANT(str_queue, "queue", true),
    TEXT_CONSTANT(str_quop, "quop", true),
    TEXT_CONSTANT(str_quop_settings, "quop.settings", false),
    TEXT_CONSTANT(str_setdefault, "setdefault", true),
    TEXT_CONSTANT(str_task_routes, "task_routes", true),
    TEXT_CONSTANT(str___test__, "__test__", true),
    TEXT_CONSTANT(str_unzip, "unzip", true),
    {nullptr, nullptr, 0, false, false},
};

#undef TEXT_CONSTANT

PyObject *build_string_constant(const string_constant &row)
{
    if (!row.is_text)
        return PyBytes_FromStringAndSize(row.text, row.size - 1);
    if (row.interned)
        return PyUnicode_InternFromString(row.text);
    return PyUnicode_FromStringAndSize(row.text, row.size - 1);
}

// The hash is computed here so that every later lookup can use the cached one.
int init_string_constants()
{
    for (const string_constant *row = string_constant_table; row->slot; ++row) {
        row->slot->reset(build_string_constant(*row));
        if (!*row->slot)
            return -1;
        if (PyObject_Hash(row->slot->get()) == -1)
            return -1;
    }
    return 0;
}

struct argument_tuple {
    kept *slot;
    Py_ssize_t size;
    kept *items[2];  // the text constants themselves, not copies
};

const argument_tuple argument_tuple_table[] = {
    {&module_state.setdefault_args, 2,
     {&module_state.str_DJANGO_SETTINGS_MODULE, &module_state.str_quop_settings}},
    {&module_state.app_args, 1, {&module_state.str_quop, nullptr}},
    {&module_state.config_args, 1, {&module_state.str_django_conf_settings, nullptr}},
};

int init_argument_tuples()
{
    for (const argument_tuple &row : argument_tuple_table) {
        // PyTuple_Pack reads only the first `size` items.
        row.slot->reset(PyTuple_Pack(row.size, row.items[0]->get(),
                                     row.items[1] ? row.items[1]->get() : nullptr));
        if (!*row.slot)
            return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Configuration body: the statements of quop\celery.py

// Fetches an attribute and lets go of the object it came from.
owned take_attribute(owned object, PyObject *name)
{
    return owned(get_attribute(object.get(), name));
}

// The task routes, {"unzip": {"queue": "quop"}, ...}: each task's entry is
// made and filled at the task's own line of the literal, and stored in the
// routes at the literal's first line.
struct route {
    kept *task;
    step_location entry_at;
};

#define ROUTE(field, source_line) {&module_state.field, STEP_AT(source_line)}

const route route_table[] = {
    ROUTE(str_unzip, 11),
    ROUTE(str_delete_path, 12),
    ROUTE(str_download, 13),
};

#undef ROUTE

step_location add_route(celery_module_state &s, PyObject *routes, const route &row)
{
    owned entry(PyDict_New());
    if (!entry)
        return row.entry_at;
    if (PyDict_SetItem(entry.get(), s.str_queue.get(), s.str_quop.get()) < 0)
        return row.entry_at;
    if (PyDict_SetItem(routes, row.task->get(), entry.get()) < 0)
        return STEP_AT(11);
    return no_step_failed;
}

// Returns the location of the step that failed, with its exception pending,
// or no_step_failed.
step_location run_configuration_body(celery_module_state &s)
{
    runtime_state &runtime = s.runtime;
    PyObject *globals = runtime.globals.get();

    // import os
    {
        owned os_module(import_module(runtime, s.str_os.get(), nullptr));
        if (!os_module)
            return STEP_AT(3);
        if (PyDict_SetItem(globals, s.str_os.get(), os_module.get()) < 0)
            return STEP_AT(3);
    }

    // from celery import Celery
    {
        owned from_list(PyList_New(1));
        if (!from_list)
            return STEP_AT(4);
        Py_INCREF(s.str_Celery.get());
        if (PyList_SetItem(from_list.get(), 0, s.str_Celery.get()) < 0)
            return STEP_AT(4);
        owned package(import_module(runtime, s.str_celery.get(), from_list.get()));
        from_list.reset();
        if (!package)
            return STEP_AT(4);
        owned celery_class(import_from(package.get(), s.str_Celery.get()));
        if (!celery_class)
            return STEP_AT(4);
        if (PyDict_SetItem(globals, s.str_Celery.get(), celery_class.get()) < 0)
            return STEP_AT(4);
    }

    // os.environ.setdefault("DJANGO_SETTINGS_MODULE", "quop.settings")
    {
        owned os_module(get_module_global(runtime, s.str_os.get(), &s.os_at_line_6));
        if (!os_module)
            return STEP_AT(6);
        owned environ = take_attribute(std::move(os_module), s.str_environ.get());
        if (!environ)
            return STEP_AT(6);
        owned setdefault = take_attribute(std::move(environ), s.str_setdefault.get());
        if (!setdefault)
            return STEP_AT(6);
        owned result(call_object(setdefault.get(), s.setdefault_args.get(), nullptr));
        if (!result)
            return STEP_AT(6);
    }

    // app = Celery("quop", task_routes={
    //     "unzip": {"queue": "quop"},
    //     "delete_path": {"queue": "quop"},
    //     "download": {"queue": "quop"},
    // })
    {
        owned celery_class(get_module_global(runtime, s.str_Celery.get(), &s.celery_at_line_8));
        if (!celery_class)
            return STEP_AT(8);
        owned keywords(PyDict_New());
        if (!keywords)
            return STEP_AT(10);
        owned routes(PyDict_New());
        if (!routes)
            return STEP_AT(11);

        for (const route &row : route_table) {
            if (step_location failed_at = add_route(s, routes.get(), row))
                return failed_at;
        }

        if (PyDict_SetItem(keywords.get(), s.str_task_routes.get(), routes.get()) < 0)
            return STEP_AT(10);
        routes.reset();

        owned application(call_object(celery_class.get(), s.app_args.get(), keywords.get()));
        celery_class.reset();
        keywords.reset();
        if (!application)
            return STEP_AT(8);
        if (PyDict_SetItem(globals, s.str_app.get(), application.get()) < 0)
            return STEP_AT(8);
    }

    // app.config_from_object("django.conf:settings", namespace="CELERY")
    {
        owned application(get_module_global(runtime, s.str_app.get(), &s.app_at_line_17));
        if (!application)
            return STEP_AT(17);
        owned method = take_attribute(std::move(application), s.str_config_from_object.get());
        if (!method)
            return STEP_AT(17);
        owned keywords(PyDict_New());
        if (!keywords)
            return STEP_AT(17);
        if (PyDict_SetItem(keywords.get(), s.str_namespace.get(), s.str_CELERY.get()) < 0)
            return STEP_AT(17);
        owned result(call_object(method.get(), s.config_args.get(), keywords.get()));
        if (!result)
            return STEP_AT(17);
    }

    // app.autodiscover_tasks()
    {
        owned application(get_module_global(runtime, s.str_app.get(), &s.app_at_line_19));
        if (!application)
            return STEP_AT(19);
        owned method = take_attribute(std::move(application), s.str_autodiscover_tasks.get());
        if (!method)
            return STEP_AT(19);
        owned result(call_no_args(runtime, method.get()));
        if (!result)
            return STEP_AT(19);
    }

    // __test__ = {}
    owned test_cases(PyDict_New());
    if (!test_cases)
        return STEP_AT(1);
    if (PyDict_SetItem(globals, s.str___test__.get(), test_cases.get()) < 0)
        return STEP_AT(1);
    return no_step_failed;
}

// ---------------------------------------------------------------------------
// Module creation

// Set once the main interpreter has ended; the next creation, in the next
// life of an embedding program, starts the record over.
bool owner_gone = false;

// The marks of the main interpreter's life and of the owner's (the same
// when the main interpreter is the owner), borrowed: only compared with a
// mark that is being released.
PyObject *main_life_mark = nullptr;
PyObject *owner_life_mark = nullptr;

// Sets the entry `name` of `dict` to what make() returns (a new reference),
// unless an entry is there already: make() runs only then. Returns 1 when
// set, 0 when an entry was there, -1 on error.
template <typename Make>
int set_once(PyObject *dict, const char *name, Make make)
{
    owned key(PyUnicode_InternFromString(name));
    if (!key)
        return -1;
    if (PyDict_GetItemWithError(dict, key.get()))
        return 0;
    if (PyErr_Occurred())
        return -1;
    owned value(make());
    if (!value)
        return -1;
    return PyDict_SetItem(dict, key.get(), value.get()) < 0 ? -1 : 1;
}

// The record starts over as at load, releasing nothing: what it refers to
// went with the main interpreter's last life. It is done at the next
// creation rather than as that life ends, so that its objects stay
// reachable for leak checkers.
void forget_record()
{
    new (&module_state) celery_module_state();
    main_interpreter_id = -1;
    owner_life_mark = nullptr;
    owner_gone = false;
}

// The record released, in the interpreter that filled it, and as at load.
void release_record()
{
    celery_module_state &s = module_state;
    s.live_module.reset(nullptr);
    release_runtime_state(s.runtime);
    for (const string_constant *row = string_constant_table; row->slot; ++row)
        row->slot->reset(nullptr);
    for (const argument_tuple &row : argument_tuple_table)
        row.slot->reset(nullptr);
    PyMem_Free(s.dropped_state_block);
    forget_record();
}

// The mark of an interpreter's life: kept in the interpreter's own storage,
// which it clears as it ends, releasing the mark, which carries its id.
// That needs no slot, where an exit function takes one of the 32 the
// process shares. The main interpreter has id 0 in every life.
constexpr std::int64_t main_interpreter_of_every_life = 0;
const char life_mark_key[] = "quop.celery: the life of this interpreter";

// The mark is released when the interpreter clears its storage as it ends,
// but also when someone deletes it from a live interpreter: for the main
// interpreter the record is forgotten only in the first case, as it no
// longer counts as initialised while it clears (and its end ends every
// other interpreter's). A sub-interpreter's storage is out of reach of
// Python code: its mark goes with it.
void note_end_of_life(PyObject *mark)
{
    if (mark == main_life_mark) {
        main_life_mark = nullptr;
        if (!Py_IsInitialized())
            owner_gone = true;
    }
    if (mark == owner_life_mark) {
        owner_life_mark = nullptr;
        // What a sub-interpreter's imports made, released while it still
        // runs; that frees the module for the next interpreter.
        if (main_interpreter_id != main_interpreter_of_every_life)
            release_record();
    }
}

// The mark of the running interpreter's life, borrowed; made the first time.
PyObject *this_life_mark(std::int64_t id)
{
    PyObject *storage = PyInterpreterState_GetDict(current_interpreter());  // borrowed
    if (!storage) {
        PyErr_SetString(PyExc_RuntimeError,
                        "quop.celery cannot be imported: the interpreter offers no storage of "
                        "its own (PyInterpreterState_GetDict) to mark its life in.");
        return nullptr;
    }
    owned key(PyUnicode_InternFromString(life_mark_key));
    if (!key)
        return nullptr;
    if (PyObject *mark = PyDict_GetItemWithError(storage, key.get()))
        return mark;
    if (PyErr_Occurred())
        return nullptr;
    owned mark(PyCapsule_New(&module_state, life_mark_key, note_end_of_life));
    if (!mark || PyDict_SetItem(storage, key.get(), mark.get()) < 0)
        return nullptr;
    if (id == main_interpreter_of_every_life)
        main_life_mark = mark.get();
    return mark.get();  // the storage holds it
}

// The first interpreter to create the module holds it until it ends, even
// if its imports fail; every other one is refused, changing nothing. Once
// it has ended, the next one may import.
int check_single_interpreter()
{
    if (owner_gone)
        forget_record();
    std::int64_t current_id = PyInterpreterState_GetID(current_interpreter());
    if (current_id == -1)
        return -1;
    if (main_interpreter_id != -1 && current_id != main_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    PyObject *mark = this_life_mark(current_id);
    if (!mark)
        return -1;
    main_interpreter_id = current_id;
    owner_life_mark = mark;
    return 0;
}

int copy_spec_attribute(PyObject *spec, PyObject *module_dict, const char *attribute,
                        const char *key, bool none_allowed)
{
    owned value(PyObject_GetAttrString(spec, attribute));
    if (value) {
        if (!none_allowed && value.get() == Py_None)
            return 0;
        owned key_text(PyUnicode_InternFromString(key));
        if (!key_text)
            return -1;
        return PyDict_SetItem(module_dict, key_text.get(), value.get());
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

struct spec_attribute {
    const char *attribute;
    const char *key;
    bool none_allowed;
};

const spec_attribute spec_attribute_table[] = {
    {"loader", "__loader__", true},
    {"origin", "__file__", true},
    {"parent", "__package__", true},
    {"submodule_search_locations", "__path__", false},
};

PyObject *create_module(PyObject *spec, PyModuleDef *)
{
    if (check_single_interpreter() < 0)
        return nullptr;
    // Handed the live module, the interpreter forgets that module's state
    // block (a byte: the definition asks for none) and gives it a new one
    // when it executes the module: the block is noted here, and released
    // there only if the module's state no longer is that block.
    if (PyObject *live = module_state.live_module.get()) {
        if (void *block = PyModule_GetState(live))
            module_state.dropped_state_block = block;
        Py_INCREF(live);
        return live;
    }
    owned name(PyObject_GetAttrString(spec, "name"));
    if (!name)
        return nullptr;
    owned module(PyModule_NewObject(name.get()));
    name.reset();
    if (!module)
        return nullptr;
    PyObject *module_dict = PyModule_GetDict(module.get());
    if (!module_dict)
        return nullptr;
    for (const spec_attribute &row : spec_attribute_table) {
        if (copy_spec_attribute(spec, module_dict, row.attribute, row.key, row.none_allowed) < 0)
            return nullptr;
    }
    return module.release();
}

// ---------------------------------------------------------------------------
// Module execution

#ifdef Py_LIMITED_API
// The stable-ABI build has nothing to check: only an interpreter that has
// every function of the stable ABI of 3.12 loads it (3.11 refuses the file,
// lacking PyErr_GetRaisedException), and all of those run it.
int check_runtime_version()
{
    return 0;
}
#else
// The major and minor version at the start of a version text: "3.10.4 ..."
// reads as 3 and 10, shown as "3.10"; a part without digits reads as -1.
// The text keeps what fits, so an absurdly long number shows cut short.
struct major_minor {
    long major = -1;
    long minor = -1;
    char text[16] = {};
};

major_minor read_major_minor(const char *version)
{
    major_minor read;
    std::size_t length = 0;
    long *part = &read.major;
    for (const char *c = version; *c; ++c) {
        if (*c >= '0' && *c <= '9') {
            if (*part < 100000)  // larger is no version anyway
                *part = (*part < 0 ? 0 : *part * 10) + (*c - '0');
        } else if (*c == '.' && part == &read.major && read.major >= 0) {
            part = &read.minor;
        } else {
            break;
        }
        if (length + 1 < sizeof read.text)
            read.text[length++] = *c;
    }
    return read;
}

// A version build warns on any other version.
int check_runtime_version()
{
    major_minor running = read_major_minor(Py_GetVersion());
    if (running.major == built_for_major && running.minor == built_for_minor)
        return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %ld.%ld of module '%.100s' does not match runtime "
                  "version %s",
                  built_for_major, built_for_minor, module_full_name, running.text);
    return PyErr_WarnEx(nullptr, message, 1);
}
#endif

// Removes the module table entry this execution added, if it still holds the
// module: the import statement removes its own, but a caller of
// exec_module through importlib has none to remove. The failure's exception
// is set aside meanwhile, and an error here gives way to it.
void unregister_module(PyObject *module)
{
    set_aside_exception failure(current_thread_state());
    PyObject *modules = PyImport_GetModuleDict();
    owned key(PyUnicode_InternFromString(module_full_name));
    if (key && PyDict_GetItemWithError(modules, key.get()) == module)
        PyDict_DelItem(modules, key.get());
    failure.restore();
}

// The failure exit of every step. The step's temporaries are already gone.
int fail_execution(step_location where)
{
    celery_module_state &s = module_state;
    if (s.live_module) {
        // A step that failed without saying why (a callee breaking the
        // protocol) still fails with an error, on every version.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_SystemError,
                         "execution of module %s failed without setting an exception",
                         module_full_name);
        if (s.runtime.globals)
            add_traceback_entry(s.runtime, traceback_function_name, where.native,
                                where.source_line, source_file_name);
        if (s.registered_by_execution)
            unregister_module(s.live_module.get());
        s.registered_by_execution = false;
        s.live_module.reset(nullptr);
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, traceback_function_name);
    }
    return -1;
}

// The block noted when creation gave back the live module, released once
// the module's state shows it replaced: then the interpreter holds it no
// more. A block still in use is never released.
void release_dropped_state_block(PyObject *module)
{
    void *dropped = std::exchange(module_state.dropped_state_block, nullptr);
    void *current = PyModule_GetState(module);
    if (!current) {
        PyErr_Clear();
        module_state.dropped_state_block = dropped;  // not replaced yet
    } else if (dropped && dropped != current) {
        PyMem_Free(dropped);
    }
}

// An existing entry, whatever it holds, is left alone. Returns 1 when the
// module was added, 0 when an entry was there, -1 on error.
int register_module(PyObject *module)
{
    auto new_reference = [module] {
        Py_INCREF(module);
        return module;
    };
    return set_once(PyImport_GetModuleDict(), module_full_name, new_reference);
}

int exec_module(PyObject *module)
{
    celery_module_state &s = module_state;
    if (s.live_module) {
        if (s.live_module.get() == module) {
            release_dropped_state_block(module);
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'celery' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    if (check_runtime_version() < 0)
        return fail_execution(STEP_AT(1));
    runtime_state &runtime = s.runtime;
    runtime.empty_tuple.reset(PyTuple_New(0));
    if (!runtime.empty_tuple)
        return fail_execution(STEP_AT(1));
    runtime.empty_bytes.reset(PyBytes_FromStringAndSize("", 0));
    if (!runtime.empty_bytes)
        return fail_execution(STEP_AT(1));

    s.live_module.reset_to_borrowed(module);
    runtime.globals.reset_to_borrowed(PyModule_GetDict(module));
    if (!runtime.globals)
        return fail_execution(STEP_AT(1));
    runtime.builtins_module.reset(add_module("builtins"));
    if (!runtime.builtins_module)
        return fail_execution(STEP_AT(1));
    runtime.shared_module.reset(add_module("native_runtime"));
    if (!runtime.shared_module)
        return fail_execution(STEP_AT(1));
    // What PyObject_SetAttrString does, with functions the module binds anyway.
    {
        owned name(PyUnicode_InternFromString("__builtins__"));
        if (!name || PyObject_SetAttr(module, name.get(), runtime.builtins_module.get()) < 0)
            return fail_execution(STEP_AT(1));
    }

    if (init_string_constants() < 0)
        return fail_execution(STEP_AT(1));
    int registered = register_module(module);
    if (registered < 0)
        return fail_execution(STEP_AT(1));
    s.registered_by_execution = registered == 1;
    if (init_argument_tuples() < 0)
        return fail_execution(STEP_AT(1));

    if (step_location failed_at = run_configuration_body(s))
        return fail_execution(failed_at);
    s.registered_by_execution = false;
    return 0;
}

// ---------------------------------------------------------------------------
// Definition and entry point

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_module)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    PROCESS_WIDE_STATE_SLOTS
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "celery",
    nullptr,  // no docstring
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// 3.8's PyMODINIT_FUNC exports only on Windows; elsewhere the hidden default
// visibility must be lifted for the one symbol the interpreter looks up.
#if defined(_WIN32)
#define QUOP_ENTRY_POINT PyMODINIT_FUNC
#else
#define QUOP_ENTRY_POINT extern "C" __attribute__((visibility("default"))) PyObject *
#endif

QUOP_ENTRY_POINT PyInit_celery(void)
{
    return PyModuleDef_Init(&module_definition);
}
