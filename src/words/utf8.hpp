// The scanner of UTF-8 text (common/word_scan.hpp), and a check of how much of a buffer is
// well-formed UTF-8.
#pragma once

#include "common/word_scan.hpp"
#include "scan.hpp"

#include <Python.h>

namespace radikon::words {

// valid_utf8_length(data) -> the length of the longest start of data (bytes, or any other
// buffer) that is well-formed UTF-8 made of whole characters.
PyObject* valid_utf8_length(PyObject* module, PyObject* data);

}  // namespace radikon::words
