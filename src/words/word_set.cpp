#include "word_set.hpp"

namespace radikon::words {

namespace {

std::uint64_t hash_seed = 0;

std::uint64_t mix(std::uint64_t value)
{
    value ^= value >> 32;
    value *= 0xd6e8feb86659fd93ULL;
    value ^= value >> 32;
    value *= 0xd6e8feb86659fd93ULL;
    return value ^ (value >> 32);
}

}  // namespace

void set_hash_seed(std::uint64_t seed)
{
    hash_seed = mix(seed);
}

// Eight bytes at a time, each folded in with a strong mix; the size is part of the state, so
// that the overlapping last load cannot make words of different sizes alike.
std::uint64_t hash_bytes(const unsigned char* bytes, std::size_t size)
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
