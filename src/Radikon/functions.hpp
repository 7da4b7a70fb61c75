// The module-level functions `algorithms` and `version`.
#pragma once

#include <Python.h>

namespace radikon {

// Creates both function objects, bound to `module`, and stores them in its namespace.
// Returns 0, or -1 with an exception set.
int add_module_functions(PyObject* module);

}  // namespace radikon
