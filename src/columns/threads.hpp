// Running one piece of work on several threads at once, the calling thread one of them. The
// threads are the interpreter's (PyThread), which keeps the extension off the C library's
// newer thread functions: a wheel for old systems may not name them.
#pragma once

namespace radikon::columns {

// Calls work(context) on `threads` threads, this one included, and returns once all are done.
// A thread the system refuses is one fewer: the work is shared out among those that run, so the
// result is the same. Needs no thread state.
void run_on_threads(int threads, void (*work)(void*), void* context);

}  // namespace radikon::columns
