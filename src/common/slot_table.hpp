// The slots of an open-addressing hash table with linear probing. A slot's place() is half its
// key's hash (tag_of), which places it; a slot whose used() is false is empty, and all-zero
// bytes make one.
#pragma once

#include "common/memory.hpp"

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace radikon {

// The half of a 64-bit hash that a slot keeps, and that places it.
inline std::uint32_t tag_of(std::uint64_t hash)
{
    return static_cast<std::uint32_t>(hash >> 32);
}

template <typename Slot, typename Memory = InterpreterMemory>
class SlotTable {
public:
    SlotTable() = default;
    SlotTable(const SlotTable&) = delete;
    SlotTable& operator=(const SlotTable&) = delete;
    ~SlotTable() { Memory::free(slots_); }

    Py_ssize_t capacity() const { return capacity_; }

    // Where a probe for `tag` starts. The table has slots.
    Slot* first(std::uint32_t tag) const { return slots_ + (tag & (capacity_ - 1)); }
    Slot* next(Slot* slot) const { return slot + 1 == slots_ + capacity_ ? slots_ : slot + 1; }

    // Doubles the slots, or makes the first `first_capacity` (a power of two). Returns 0, or -1
    // when out of memory (Memory::failed() called) with the table unchanged.
    int grow(Py_ssize_t first_capacity)
    {
        if (capacity_ > max_capacity / 2) {
            Memory::failed();
            return -1;
        }
        const Py_ssize_t capacity = capacity_ != 0 ? 2 * capacity_ : first_capacity;
        Slot* slots = static_cast<Slot*>(Memory::zeroed(static_cast<std::size_t>(capacity), sizeof(Slot)));
        if (slots == nullptr) {
            Memory::failed();
            return -1;
        }
        for (Py_ssize_t i = 0; i < capacity_; ++i) {
            if (slots_[i].used()) {
                Py_ssize_t index = static_cast<Py_ssize_t>(slots_[i].place() & (capacity - 1));
                while (slots[index].used()) {
                    index = (index + 1) & (capacity - 1);
                }
                slots[index] = slots_[i];
            }
        }
        Memory::free(slots_);
        slots_ = slots;
        capacity_ = capacity;
        return 0;
    }

    // Empties every slot, or frees them all when there are more than `keep`: the next grow()
    // then starts afresh.
    void clear(Py_ssize_t keep)
    {
        if (capacity_ > keep) {
            Memory::free(slots_);
            slots_ = nullptr;
            capacity_ = 0;
        }
        else if (slots_ != nullptr) {
            std::memset(slots_, 0, static_cast<std::size_t>(capacity_) * sizeof(Slot));
        }
    }

private:
    // A tag places a slot, so no more slots than a tag has values; and their bytes must fit a
    // Py_ssize_t, the tighter bound where that has 32 bits.
    static constexpr Py_ssize_t max_capacity = static_cast<Py_ssize_t>(
        std::min<std::uint64_t>(UINT32_MAX, PY_SSIZE_T_MAX / sizeof(Slot)));

    Slot* slots_ = nullptr;
    Py_ssize_t capacity_ = 0;
};

}  // namespace radikon
