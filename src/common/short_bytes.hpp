// Reading, comparing and copying the few bytes of a word without a call into the C library:
// loads of eight (or four, or two) bytes, the last one overlapping the one before it, so that a
// word of any size takes a handful of instructions and never reads or writes past its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace radikon {

inline std::uint64_t load_eight(const unsigned char* bytes)
{
    std::uint64_t value;
    std::memcpy(&value, bytes, 8);
    return value;
}

inline std::uint32_t load_four(const unsigned char* bytes)
{
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

inline std::uint16_t load_two(const unsigned char* bytes)
{
    std::uint16_t value;
    std::memcpy(&value, bytes, 2);
    return value;
}

// The bytes of a word of fewer than eight bytes in one value; with the size, this tells them
// apart from any other such word. Two loads that overlap where the size is not a power of two
// cover every byte and read none outside the word.
inline std::uint64_t load_short(const unsigned char* bytes, std::size_t size)
{
    if (size >= 4) {
        return (static_cast<std::uint64_t>(load_four(bytes + size - 4)) << 32) | load_four(bytes);
    }
    if (size >= 2) {
        return (static_cast<std::uint64_t>(load_two(bytes + size - 2)) << 16) | load_two(bytes);
    }
    return size == 1 ? bytes[0] : 0;
}

// Equal sizes assumed. Words are a few bytes long, so the same loads beat a call to memcmp.
inline bool equal_bytes(const unsigned char* left, const unsigned char* right, std::size_t size)
{
    if (size < 8) {
        return load_short(left, size) == load_short(right, size);
    }
    for (std::size_t offset = 0; offset + 8 < size; offset += 8) {
        if (load_eight(left + offset) != load_eight(right + offset)) {
            return false;
        }
    }
    return load_eight(left + size - 8) == load_eight(right + size - 8);
}

inline void copy_bytes(unsigned char* out, const unsigned char* bytes, std::size_t size)
{
    if (size >= 8) {
        for (std::size_t offset = 0; offset + 8 < size; offset += 8) {
            const std::uint64_t value = load_eight(bytes + offset);
            std::memcpy(out + offset, &value, 8);
        }
        const std::uint64_t last = load_eight(bytes + size - 8);
        std::memcpy(out + size - 8, &last, 8);
    }
    else if (size >= 4) {
        const std::uint32_t first = load_four(bytes), last = load_four(bytes + size - 4);
        std::memcpy(out, &first, 4);
        std::memcpy(out + size - 4, &last, 4);
    }
    else {
        for (std::size_t i = 0; i < size; ++i) {
            out[i] = bytes[i];
        }
    }
}

}  // namespace radikon
