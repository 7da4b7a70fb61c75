// Memory for a column's output: mapped from the system for each buffer, and kept for later calls
// (at most a few hundred MiB) or given back the moment the result, or the call, lets go of it.
// Memory of the C library's heap, once freed, would mostly stay with the process. Buffers start
// 64 bytes into their mapping, as Arrow prefers them aligned, after the mapping's size; what they
// hold at first is undefined.
#pragma once

#include <cstddef>

namespace radikon::columns {

struct MappedMemory {
    static void* resize(void* memory, std::size_t size);
    static void free(void* memory);
    static void failed() {}
};

}  // namespace radikon::columns
