#include "heap.hpp"

#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace radikon::words {

PyObject* pad_heap(PyObject*, PyObject* nbytes)
{
    // A C long has 32 bits on some platforms, where 2**31 would raise OverflowError rather than
    // the ValueError of a size out of range.
    const long long size = PyLong_AsLongLong(nbytes);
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
