#include "mapped_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <atomic>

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

// Mappings that were let go of, kept for the buffers of the next call: memory written once needs
// no page faults, and giving it back takes no system call. Both cost more than stemming a fifth
// of a column: a column's buffers are fresh memory, and a result is often let go of just before
// the next call (a stream of batches). The largest are kept, up to `most_bytes` in all.
class KeptMappings {
public:
    // A kept mapping of at least `size` bytes, and not more than twice as many; `size` becomes
    // its size. Null when none is kept.
    void* take(std::size_t& size)
    {
        const Turn turn(busy_);
        if (!turn.taken) {
            return nullptr;
        }
        int best = -1;
        for (int i = 0; i < count_; ++i) {
            if (kept_[i].size >= size && kept_[i].size / 2 <= size && (best < 0 || kept_[i].size < kept_[best].size)) {
                best = i;
            }
        }
        if (best < 0) {
            return nullptr;
        }
        const Kept taken = kept_[best];
        kept_[best] = kept_[--count_];
        bytes_ -= taken.size;
        size = taken.size;
        return taken.base;
    }

    // Keeps the mapping, making room by giving back smaller ones. False when it is not kept.
    bool keep(void* base, std::size_t size)
    {
        const Turn turn(busy_);
        if (!turn.taken || size > most_bytes) {
            return false;
        }
        while (count_ == most_count || bytes_ + size > most_bytes) {
            int smallest = 0;
            for (int i = 1; i < count_; ++i) {
                smallest = kept_[i].size < kept_[smallest].size ? i : smallest;
            }
            if (kept_[smallest].size >= size) {
                return false;
            }
            munmap(kept_[smallest].base, kept_[smallest].size);
            bytes_ -= kept_[smallest].size;
            kept_[smallest] = kept_[--count_];
        }
        kept_[count_++] = {base, size};
        bytes_ += size;
        return true;
    }

private:
    static constexpr int most_count = 16;
    static constexpr std::size_t most_bytes = std::size_t{256} << 20;

    struct Kept {
        void* base;
        std::size_t size;
    };

    // The list's turn, had only if no other thread has it: one that would wait maps or unmaps for
    // itself instead, and a child of fork, which may find the turn taken for good, always does.
    struct Turn {
        explicit Turn(std::atomic<bool>& busy) : busy(busy), taken(!busy.exchange(true, std::memory_order_acquire)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn()
        {
            if (taken) {
                busy.store(false, std::memory_order_release);
            }
        }

        std::atomic<bool>& busy;
        const bool taken;
    };

    std::atomic<bool> busy_{false};
    Kept kept_[most_count];
    int count_ = 0;
    std::size_t bytes_ = 0;
};

KeptMappings kept;

// A mapping of `size` bytes, or more when a kept one is taken.
void* map(std::size_t& size)
{
    if (void* mapping = kept.take(size)) {
        return mapping;
    }
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapping == MAP_FAILED ? nullptr : mapping;
}

void unmap(void* base, std::size_t size)
{
    if (!kept.keep(base, size)) {
        munmap(base, size);
    }
}

}  // namespace

void* MappedMemory::resize(void* memory, std::size_t size)
{
    if (size > SIZE_MAX - header - page_size()) {
        return nullptr;
    }
    std::size_t wanted = (size + header + page_size() - 1) & ~(page_size() - 1);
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
        unmap(base_of(memory), had);
    }
    std::memcpy(mapping, &wanted, sizeof wanted);
    return static_cast<unsigned char*>(mapping) + header;
}

void MappedMemory::free(void* memory)
{
    if (memory != nullptr) {
        unmap(base_of(memory), mapped_size(memory));
    }
}

}  // namespace radikon::columns
