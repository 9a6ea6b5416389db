// The floor of the import benchmark: a module named celery, with the same
// multi-phase definition shape and build flags as quop.celery, whose exec
// slot does nothing. What it costs to import is what loading any extension
// costs.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int exec_module(PyObject *)
{
    return 0;
}

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "celery", nullptr, 0, module_methods, module_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_celery(void)
{
    return PyModuleDef_Init(&module_definition);
}
