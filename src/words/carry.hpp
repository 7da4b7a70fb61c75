// Where a chunk of UTF-8 input stops being complete: the run of word characters that ends it,
// and a character the chunk's end cut short, may go on in the next chunk, so they wait for it.
#pragma once

#include <Python.h>

namespace radikon::words {

// carry_start(data) -> the index of data (bytes) where the part to carry over starts
PyObject* carry_start_of(PyObject* module, PyObject* data);

}  // namespace radikon::words
