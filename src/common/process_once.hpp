// Process-wide state that every interpreter's import sets, such as a hash seed: the first import
// sets it, and the others wait for that under a lock and then leave it alone. Each brings the
// same value, but another write while a thread of another interpreter reads it would still be a
// data race. The readers need nothing: an import that set or found the state happens before any
// use of its module.
#pragma once

#include <Python.h>

namespace radikon {

class ProcessOnce {
public:
    template <typename Set>
    void run(Set set)
    {
        PyMutex_Lock(&lock_);
        if (!done_) {
            set();
            done_ = true;
        }
        PyMutex_Unlock(&lock_);
    }

private:
    PyMutex lock_{};
    bool done_ = false;
};

}  // namespace radikon
