// Where a chunk of UTF-8 input stops being complete: the run of word characters that ends it,
// and a character the chunk's end cut short, may go on in the next chunk, so they wait for it.
#pragma once

#include <Python.h>

namespace radikon::words {

// carry_start(data, known_start, known_end) -> (start, complete): where in data (bytes) the
// part to carry over starts, and where a character cut short at its end starts (len(data) when
// none is); data[known_start:known_end] is known to be the start of a run of word characters.
PyObject* carry_start_of(PyObject* module, PyObject* args);

}  // namespace radikon::words
