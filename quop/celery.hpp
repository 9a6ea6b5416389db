// The process-wide record of quop.celery: its live objects and caches.
//
// There is one record per process, because the module can be loaded into
// only one interpreter per process. Everything in it is reached with the
// interpreter lock held. Its references are strong: a later execution that
// fills a field again releases what it held, a failed one gives up only the
// live module, and once the interpreter has finalised the record is
// forgotten, releasing nothing into an interpreter that is gone.
#ifndef QUOP_CELERY_HPP
#define QUOP_CELERY_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/owned.hpp"
#include "runtime/state.hpp"

struct celery_module_state {
    kept live_module;  // null until executed, and again after a failed execution
    // Whether the running execution added the module table entry, which its
    // failure then removes.
    bool registered_by_execution = false;
    // The live module's state block when it was last given back by
    // creation: the interpreter then forgets it and makes another, and the
    // module releases it once the module's state shows it replaced.
    void *dropped_state_block = nullptr;

    // What the runtime works on: the module dictionary as globals, the
    // builtins, "native_runtime", the empty tuple and bytes, the option's
    // name and cache, and the code objects of traceback entries.
    runtime_state runtime;

    // Text constants, built once per execution.
    kept str_CELERY;
    kept str_Celery;
    kept str_DJANGO_SETTINGS_MODULE;
    kept str_app;
    kept str_autodiscover_tasks;
    kept str_celery;
    kept str_config_from_object;
    kept str_delete_path;
    kept str_django_conf_settings;
    kept str_download;
    kept str_environ;
    kept str_namespace;
    kept str_os;
    kept str_queue;
    kept str_quop;
    kept str_quop_settings;
    kept str_setdefault;
    kept str_task_routes;
    kept str___test__;
    kept str_unzip;

    // Positional arguments of the calls with constant arguments.
    kept setdefault_args;
    kept app_args;
    kept config_args;

    // One cache per global lookup site in the body.
    lookup_cache os_at_line_6;
    lookup_cache celery_at_line_8;
    lookup_cache app_at_line_17;
    lookup_cache app_at_line_19;
};

extern celery_module_state module_state;

#endif
