// The region that bench/perf_check.py counts: callgrind collects only while
// radikon_perf_region runs (--toggle-collect=radikon_perf_region), so set-up,
// warm-up and the interpreter's start-up stay out of the figures.
//
// Python calls it as a built-in function, which radikon_perf_region_function
// hands out: called through ctypes' libffi trampoline it would not be seen as
// a function entry.
#include <Python.h>

// Calls `workload` with no arguments. (The result is released here, so the
// call is no tail call that would leave the function before the workload ran.)
extern "C" PyObject* radikon_perf_region(PyObject*, PyObject* workload) {
    PyObject* result = PyObject_CallNoArgs(workload);
    if (result == nullptr) {
        return nullptr;
    }
    Py_DECREF(result);
    Py_RETURN_NONE;
}

static PyMethodDef region_definition = {"radikon_perf_region", radikon_perf_region, METH_O, nullptr};

extern "C" PyObject* radikon_perf_region_function() {
    return PyCFunction_New(&region_definition, nullptr);
}
