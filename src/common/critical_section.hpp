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
    explicit CriticalSection(PyObject* object) : object_(object), outer_(innermost_)
    {
        if (object_ != nullptr) {
            PyCriticalSection_Begin(&section_, object_);
        }
        innermost_ = this;
    }
    ~CriticalSection()
    {
        innermost_ = outer_;
        if (object_ != nullptr) {
            PyCriticalSection_End(&section_);
        }
    }
#else
    explicit CriticalSection(PyObject*) {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    // Lets `object`'s lock go for a scope, if this thread's innermost section is on it, and
    // takes it again after. For Python code that may call back in: 3.13 takes a nested section
    // on an object its own thread holds only by parking until its sections are suspended, a
    // trip through the lock's queue behind every other waiter (a convoy when threads share the
    // object). The caller reads the object again afterwards, as after any Python code.
    class Released {
    public:
#ifdef Py_GIL_DISABLED
        explicit Released(PyObject* object)
            : section_(innermost_ != nullptr && innermost_->object_ == object ? innermost_ : nullptr)
        {
            if (section_ != nullptr) {
                innermost_ = section_->outer_;
                PyCriticalSection_End(&section_->section_);
            }
        }
        ~Released()
        {
            if (section_ != nullptr) {
                PyCriticalSection_Begin(&section_->section_, section_->object_);
                innermost_ = section_;
            }
        }
#else
        explicit Released(PyObject*) {}
#endif
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;

#ifdef Py_GIL_DISABLED
    private:
        CriticalSection* section_;
#endif
    };

#ifdef Py_GIL_DISABLED
private:
    // This thread's sections, innermost first: the interpreter's own sections (which CPython's
    // functions close before they return) never stay open between two of these.
    [[gnu::tls_model("initial-exec")]] static inline constinit thread_local CriticalSection*
        innermost_ = nullptr;
    PyObject* object_;
    CriticalSection* outer_;
    PyCriticalSection section_;
#endif
};

}  // namespace radikon
