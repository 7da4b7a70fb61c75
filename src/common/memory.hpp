// Where the growing buffers and tables take their memory from. The interpreter's allocator, whose
// failure is a MemoryError for the caller to return, for code that holds a thread state; the C
// library's, whose failure only the return value tells, for threads that run without one.
#pragma once

#include <Python.h>

#include <cstdlib>

namespace radikon {

struct InterpreterMemory {
    static void* resize(void* memory, std::size_t size) { return PyMem_Realloc(memory, size); }
    static void* zeroed(std::size_t count, std::size_t size) { return PyMem_Calloc(count, size); }
    static void free(void* memory) { PyMem_Free(memory); }
    static void failed() { PyErr_NoMemory(); }
};

struct RawMemory {
    static void* resize(void* memory, std::size_t size) { return std::realloc(memory, size); }
    static void* zeroed(std::size_t count, std::size_t size) { return std::calloc(count, size); }
    static void free(void* memory) { std::free(memory); }
    static void failed() {}
};

}  // namespace radikon
