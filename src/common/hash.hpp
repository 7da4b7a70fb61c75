// The hash that the tables of both modules place words by: seeded per process, as the
// interpreter seeds its own str hash, to keep crafted input from piling words into one probe
// sequence.
#pragma once

#include "common/process_once.hpp"
#include "common/short_bytes.hpp"

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace radikon {

inline std::uint64_t mix(std::uint64_t value)
{
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

// One multiplication, its 128-bit product folded to 64 bits: every bit of the value reaches the
// half a slot keeps, in a few cycles, where mix takes two rounds of them. Without a 128-bit type,
// mix.
inline std::uint64_t fold_multiply(std::uint64_t value)
{
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 wide;
    const wide product = static_cast<wide>(value) * 0x9fb21c651e98df25ULL;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else
    return mix(value);
#endif
}

// Each module has its own, set by its first import (set_hash_seed).
inline std::uint64_t hash_seed = 0;

inline void set_hash_seed(std::uint64_t seed)
{
    static ProcessOnce once;
    once.run([seed] { hash_seed = mix(seed); });
}

// Seeds it from the interpreter's str hash of the module's name, which is randomised per process
// as the interpreter's own (PYTHONHASHSEED fixes both). Returns 0, or -1 with an exception set.
inline int seed_hash_from(const char* module_name)
{
    PyObject* name = PyUnicode_FromString(module_name);
    const Py_hash_t seed = name != nullptr ? PyObject_Hash(name) : -1;
    Py_XDECREF(name);
    if (seed == -1) {
        return -1;
    }
    set_hash_seed(static_cast<std::uint64_t>(seed));
    return 0;
}

// Words are short: eight bytes at a time, each folded in with a multiplication. The last eight
// bytes of a longer word are read in one load that may overlap the chunk before them; the size
// is part of the state, so words of different sizes stay apart.
inline std::uint64_t hash_bytes(const unsigned char* bytes, std::size_t size)
{
    std::uint64_t state = hash_seed ^ (size * 0x9e3779b97f4a7c15ULL);
    if (size < 8) {
        return fold_multiply(state ^ load_short(bytes, size));
    }
    for (std::size_t offset = 0; offset + 8 < size; offset += 8) {
        state = fold_multiply(state ^ load_eight(bytes + offset));
    }
    return fold_multiply(state ^ load_eight(bytes + size - 8));
}

}  // namespace radikon
