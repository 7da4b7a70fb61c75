// The capsule of libstemmer functions lent to the package's other extensions
// (common/stemmer_api.hpp).
#pragma once

#include <Python.h>

namespace radikon {

// Stores the capsule in `module` as _stemmer_api. Returns 0, or -1 with an exception set.
int add_stemmer_api(PyObject* module);

}  // namespace radikon
