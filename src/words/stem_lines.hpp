// The command's output for a text in one call: each word's stem on a line of its own, or
// "word<TAB>stem" lines, as UTF-8. Each distinct word of the text is lower-cased (when asked)
// and stemmed once, by one call of the stemmer's stemWords; the lines are then put together
// without a Python object per word.
#pragma once

#include <Python.h>

namespace radikon::words {

// stem_lines(text, stem_words, lower, pairs) -> (bytes, number of words)
PyObject* stem_lines(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace radikon::words
