/*
 * Checks a Python int's range and hands it to mallopt; a bad size raises even without glibc.
 */
#include "heap.hpp"

#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace radikon::words {

PyObject* pad_heap(PyObject*, PyObject* nbytes)
{
    const long size = PyLong_AsLong(nbytes);
    // A genuine -1 leaves no exception set, so it passes here and gets the ValueError below.
    if (size == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (size < 0 || size > INT_MAX) {
        PyErr_SetString(PyExc_ValueError, "pad_heap() takes a size from 0 to 2**31 - 1");
        return nullptr;
    }
#if defined(__GLIBC__)
    mallopt(M_TOP_PAD, static_cast<int>(size));
#endif
    Py_RETURN_NONE;
}

}  // namespace radikon::words
