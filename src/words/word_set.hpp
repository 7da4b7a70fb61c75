// The distinct words of one text, numbered in the order they first appear, each kept as the
// place of its first appearance in the text. Open addressing with linear probing over a seeded
// hash, so that crafted text cannot pile its words into one probe sequence. A slot holds where
// its word lies, so that a look-up reads the slot and the text, nothing else.
#pragma once

#include "growing_array.hpp"
#include "scan.hpp"
#include "short_bytes.hpp"

#include <Python.h>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace radikon::words {

struct Span {
    Py_ssize_t start;
    Py_ssize_t length;
};

// Set once, at the module's start (set_hash_seed).
extern std::uint64_t hash_seed;
void set_hash_seed(std::uint64_t seed);

inline std::uint64_t mix(std::uint64_t value)
{
    value ^= value >> 32;
    value *= 0xd6e8feb86659fd93ULL;
    value ^= value >> 32;
    value *= 0xd6e8feb86659fd93ULL;
    return value ^ (value >> 32);
}

// Eight bytes at a time, each folded in with a strong mix; the size is part of the state, so
// that the overlapping last load cannot make words of different sizes alike.
inline std::uint64_t hash_bytes(const unsigned char* bytes, std::size_t size)
{
    std::uint64_t state = hash_seed ^ (size * 0x9e3779b97f4a7c15ULL);
    if (size < 8) {
        return mix(state ^ load_short(bytes, size));
    }
    for (std::size_t offset = 0; offset + 8 < size; offset += 8) {
        state = mix(state ^ load_eight(bytes + offset));
    }
    return mix(state ^ load_eight(bytes + size - 8));
}

template <typename Char>
class WordSet {
public:
    // Slots keep places in the text in 32 bits.
    static constexpr Py_ssize_t max_length = UINT32_MAX;

    // `text` is at most max_length characters long.
    explicit WordSet(Characters<Char> text) : text_(text) {}
    WordSet(const WordSet&) = delete;
    WordSet& operator=(const WordSet&) = delete;
    ~WordSet() { PyMem_Free(slots_); }

    // The number of the word `word` of the text: that of an equal word seen before, or the next
    // one. -1 with MemoryError set.
    Py_ssize_t add(Span word)
    {
        if (2 * (firsts_.size() + 1) > capacity_ && grow() < 0) {
            return -1;
        }
        const unsigned char* bytes = this->bytes(word.start);
        const std::size_t size = static_cast<std::size_t>(word.length) * sizeof(Char);
        const std::uint64_t hash = hash_bytes(bytes, size);
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        const auto length = static_cast<std::uint32_t>(word.length);
        Slot* slot = slots_ + (tag & (capacity_ - 1));
        for (; slot->number_plus_one != 0; slot = next(slot)) {
            if (slot->tag == tag && slot->length == length && equal_bytes(this->bytes(slot->start), bytes, size)) {
                return slot->number_plus_one - 1;
            }
        }
        if (firsts_.append(word) < 0) {
            return -1;
        }
        *slot = {tag, static_cast<std::uint32_t>(word.start), length, static_cast<std::uint32_t>(firsts_.size())};
        return firsts_.size() - 1;
    }

    Py_ssize_t size() const { return firsts_.size(); }
    Span first(Py_ssize_t number) const { return firsts_[number]; }

private:
    struct Slot {
        std::uint32_t tag;  // half the hash, which also places the slot
        std::uint32_t start;
        std::uint32_t length;
        std::uint32_t number_plus_one;  // 0 marks an empty slot
    };

    const unsigned char* bytes(Py_ssize_t start) const
    {
        return reinterpret_cast<const unsigned char*>(text_.data + start);
    }

    Slot* next(Slot* slot) const { return slot + 1 == slots_ + capacity_ ? slots_ : slot + 1; }

    // Doubles the slots (at most half of them are ever in use). The first ones hold a distinct
    // word in every thirty-two characters of the text: running text has fewer, about one in
    // fifty in a chunk of English.
    // Returns 0, or -1 with MemoryError set and the set unchanged.
    int grow()
    {
        const auto expected = std::bit_ceil(static_cast<std::size_t>(text_.length / 16));
        const Py_ssize_t capacity = capacity_ != 0 ? 2 * capacity_
                                                   : std::clamp<Py_ssize_t>(static_cast<Py_ssize_t>(expected), 4096, 65536);
        Slot* slots = static_cast<Slot*>(PyMem_Calloc(static_cast<std::size_t>(capacity), sizeof(Slot)));
        if (slots == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        for (Py_ssize_t i = 0; i < capacity_; ++i) {
            if (slots_[i].number_plus_one != 0) {
                Py_ssize_t index = static_cast<Py_ssize_t>(slots_[i].tag & (capacity - 1));
                while (slots[index].number_plus_one != 0) {
                    index = (index + 1) & (capacity - 1);
                }
                slots[index] = slots_[i];
            }
        }
        PyMem_Free(slots_);
        slots_ = slots;
        capacity_ = capacity;
        return 0;
    }

    Characters<Char> text_;
    Slot* slots_ = nullptr;
    Py_ssize_t capacity_ = 0;
    GrowingArray<Span> firsts_;
};

}  // namespace radikon::words
