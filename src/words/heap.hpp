// The C allocator told to keep freed memory: a command that allocates and frees megabytes for
// every chunk would otherwise give them back to the system and have them zero-filled again.
#pragma once

#include <Python.h>

namespace radikon::words {

// pad_heap(nbytes) -> None: glibc's heap grows by nbytes more than it must and keeps as much
// when it could shrink. For the whole process, so only a program's own start calls it; where
// the C library is not glibc, it does nothing.
PyObject* pad_heap(PyObject* module, PyObject* nbytes);

}  // namespace radikon::words
