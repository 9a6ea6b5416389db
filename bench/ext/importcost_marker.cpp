// importcost_marker.measure(statement) calls statement() and nothing else.
//
// The benchmark asks callgrind to dump its counters on entering and on
// leaving importcost_measured_call, so the middle part holds exactly the
// inclusive cost of the measured statement. No other code calls it, so it
// never nests; it does work after the call so that it cannot become a tail
// jump, which would end its frame early.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

extern "C" PyObject *importcost_measured_call(PyObject *, PyObject *statement)
{
    PyObject *result = PyObject_CallObject(statement, nullptr);
    if (!result)
        return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

namespace {

PyMethodDef marker_methods[] = {
    {"measure", importcost_measured_call, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef marker_definition = {
    PyModuleDef_HEAD_INIT, "importcost_marker", nullptr, 0, marker_methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_importcost_marker(void)
{
    return PyModuleDef_Init(&marker_definition);
}
