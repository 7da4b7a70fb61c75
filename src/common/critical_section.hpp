// The interpreter's per-object lock, held for a scope. On a free-threaded interpreter this is
// what keeps two threads off one instance's handle, cache and clock at once; on a GIL build it
// compiles to nothing, as Py_BEGIN_CRITICAL_SECTION does.
//
// The interpreter suspends a thread's critical sections whenever that thread blocks (on a lock,
// in a nested critical section that another thread holds, on I/O), and resumes them before it
// goes on. Python code called from inside may block, so whatever the guarded code read from the
// object before such a call must be read again after it.
#pragma once

#include <Python.h>

// The Py_mod_gil slot of this package's modules. A free-threaded build's need no GIL: what
// they share is guarded as below, or only read. A GIL build says what is true of it anyway.
#ifdef Py_GIL_DISABLED
#define RADIKON_MOD_GIL Py_MOD_GIL_NOT_USED
#else
#define RADIKON_MOD_GIL Py_MOD_GIL_USED
#endif

namespace radikon {

class CriticalSection {
public:
#ifdef Py_GIL_DISABLED
    // A null object takes no lock.
    explicit CriticalSection(PyObject* object) : locked_(object != nullptr)
    {
        if (locked_) {
            PyCriticalSection_Begin(&section_, object);
        }
    }
    ~CriticalSection()
    {
        if (locked_) {
            PyCriticalSection_End(&section_);
        }
    }
#else
    explicit CriticalSection(PyObject*) {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
#ifdef Py_GIL_DISABLED
    bool locked_;
    PyCriticalSection section_;
#endif
};

}  // namespace radikon
