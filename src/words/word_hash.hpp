// The hash the word tables of this module place their words by: seeded, like the interpreter's
// own str hash, so that crafted text cannot pile its words into one probe sequence.
#pragma once

#include "short_bytes.hpp"

#include <cstddef>
#include <cstdint>

namespace radikon::words {

// Set once a process, by the first import (set_hash_seed).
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
inline std::uint64_t hash_word(const unsigned char* bytes, std::size_t size)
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

}  // namespace radikon::words
