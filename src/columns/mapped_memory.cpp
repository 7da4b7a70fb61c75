#include "mapped_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace radikon::columns {

namespace {

constexpr std::size_t header = 64;

std::size_t page_size()
{
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

unsigned char* base_of(void* memory)
{
    return static_cast<unsigned char*>(memory) - header;
}

std::size_t mapped_size(void* memory)
{
    std::size_t size;
    std::memcpy(&size, base_of(memory), sizeof size);
    return size;
}

void* map(std::size_t size)
{
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapping == MAP_FAILED ? nullptr : mapping;
}

}  // namespace

void* MappedMemory::resize(void* memory, std::size_t size)
{
    if (size > SIZE_MAX - header - page_size()) {
        return nullptr;
    }
    const std::size_t wanted = (size + header + page_size() - 1) & ~(page_size() - 1);
    const std::size_t had = memory != nullptr ? mapped_size(memory) : 0;
    if (wanted <= had) {
        return memory;
    }
    // A new mapping and a copy, not mremap: growing is rare (the buffers are sized from their rows
    // at the start), and ThreadSanitizer does not follow memory that mremap moves.
    void* mapping = map(wanted);
    if (mapping == nullptr) {
        return nullptr;
    }
    if (had != 0) {
        std::memcpy(static_cast<unsigned char*>(mapping) + header, memory, had - header);
        munmap(base_of(memory), had);
    }
    std::memcpy(mapping, &wanted, sizeof wanted);
    return static_cast<unsigned char*>(mapping) + header;
}

void MappedMemory::free(void* memory)
{
    if (memory != nullptr) {
        munmap(base_of(memory), mapped_size(memory));
    }
}

}  // namespace radikon::columns
