#include "threads.hpp"

#include <Python.h>
#include <pythread.h>

#include <atomic>
#include <cstdlib>

namespace radikon::columns {

namespace {

// What the threads of one run share. The started threads cannot be joined, so the last of them
// to finish releases `done`, which the caller waits for; and each party, the caller too, holds
// a reference, so that the gate outlives every use, whoever finishes last.
struct Gate {
    std::atomic<int> references;
    std::atomic<int> running;
    PyThread_type_lock done;
    void (*work)(void*);
    void* context;
};

void leave(Gate* gate)
{
    if (gate->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        PyThread_free_lock(gate->done);
        gate->~Gate();
        std::free(gate);
    }
}

void thread_main(void* argument)
{
    auto* gate = static_cast<Gate*>(argument);
    gate->work(gate->context);
    if (gate->running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        PyThread_release_lock(gate->done);
    }
    leave(gate);
}

}  // namespace

void run_on_threads(int threads, void (*work)(void*), void* context)
{
    Gate* gate = threads > 1 ? static_cast<Gate*>(std::calloc(1, sizeof(Gate))) : nullptr;
    if (gate != nullptr) {
        gate->done = PyThread_allocate_lock();
        if (gate->done == nullptr) {
            std::free(gate);
            gate = nullptr;
        }
    }
    if (gate == nullptr) {
        work(context);
        return;
    }
    // The caller counts as running until its own share is done, so that no thread finds itself
    // the last while more may still start.
    gate->references.store(1);
    gate->running.store(1);
    gate->work = work;
    gate->context = context;
    PyThread_acquire_lock(gate->done, WAIT_LOCK);
    for (int i = 1; i < threads; ++i) {
        gate->references.fetch_add(1);
        gate->running.fetch_add(1);
        if (PyThread_start_new_thread(thread_main, gate) == PYTHREAD_INVALID_THREAD_ID) {
            gate->running.fetch_sub(1);
            gate->references.fetch_sub(1);
            break;
        }
    }
    work(context);
    if (gate->running.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        PyThread_acquire_lock(gate->done, WAIT_LOCK);  // released by the last thread to finish
    }
    PyThread_release_lock(gate->done);
    leave(gate);
}

}  // namespace radikon::columns
