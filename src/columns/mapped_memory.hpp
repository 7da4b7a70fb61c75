// Memory for a column's output: mapped from the system for each buffer, so that a block's
// buffers go back to it the moment they are copied into the result. Memory of the C library's
// heap, once freed, would mostly stay with the process, and a result made of blocks would hold
// its size twice at its peak. Buffers start 64 bytes into their mapping, as Arrow prefers them
// aligned, after the mapping's size; a new mapping reads as zeros.
#pragma once

#include <cstddef>

namespace radikon::columns {

struct MappedMemory {
    static void* resize(void* memory, std::size_t size);
    static void free(void* memory);
    // Gives the memory's pages back to the system and keeps the mapping, which reads as zeros
    // from then on: unlike free(), it leaves other threads' page faults alone.
    static void discard(void* memory);
    static void failed() {}
};

}  // namespace radikon::columns
