// The type of what stem_column returns: the output as an Arrow array, through the Arrow
// PyCapsule interface (__arrow_c_array__, __arrow_c_stream__), and its length.
#pragma once

#include "output.hpp"

#include <Python.h>

namespace radikon::columns {

extern PyType_Spec result_spec;

// A new result of `type` that holds `output`, whose reference it takes over (and releases when
// it fails).
PyObject* new_result(PyTypeObject* type, Output* output);

}  // namespace radikon::columns
