// Whether a code point is a word character: a lookup in the table that the build writes from
// the interpreter's Unicode database (src/_radikon/word_characters.py says what a word
// character is). Two levels: a block number per 256 code points, then that block's bitmap.
#pragma once

#include <Python.h>

#include <cstdint>
#include <type_traits>

namespace radikon {

#include "word_table.inc"

constexpr bool in_table(Py_UCS4 code_point)
{
    // Code points past U+10FFFF cannot occur in a str.
    const std::uint8_t* block = word_table_blocks[word_table_index[code_point >> word_table_block_bits]];
    const std::uint32_t offset = code_point & ((1u << word_table_block_bits) - 1);
    return (block[offset >> 3] >> (offset & 7)) & 1;
}

// The Basic Multilingual Plane a byte each, so that text stored one or two bytes a character
// (nearly all text) takes one load a character and no branch. 64 KiB, of which running text
// touches a few lines.
struct BmpTable {
    bool word[0x10000];
};

constexpr BmpTable bmp_table = [] {
    BmpTable table{};
    for (Py_UCS4 code_point = 0; code_point < 0x10000; ++code_point) {
        table.word[code_point] = in_table(code_point);
    }
    return table;
}();

// A character stored one or two bytes wide is in the BMP.
template <typename Unit>
    requires(std::is_unsigned_v<Unit> && sizeof(Unit) <= 2)
inline bool is_word_character(Unit code_point)
{
    return bmp_table.word[code_point];
}

inline bool is_word_character(Py_UCS4 code_point)
{
    return code_point < 0x10000 ? bmp_table.word[code_point] : in_table(code_point);
}

}  // namespace radikon
