// Whether a code point is a word character: a lookup in the table that the build writes from
// the interpreter's Unicode database (src/_radikon/word_characters.py says what a word
// character is). Two levels: a block number per 256 code points, then that block's bitmap.
#pragma once

#include <Python.h>

#include <cstdint>

namespace radikon::words {

#include "word_table.inc"

constexpr bool in_table(Py_UCS4 code_point)
{
    // Code points past U+10FFFF cannot occur in a str.
    const std::uint8_t* block = word_table_blocks[word_table_index[code_point >> word_table_block_bits]];
    const std::uint32_t offset = code_point & ((1u << word_table_block_bits) - 1);
    return (block[offset >> 3] >> (offset & 7)) & 1;
}

// The first 256 code points a byte each, read in one load: most text is mostly made of them.
struct Latin1Table {
    bool word[256];
};

constexpr Latin1Table latin1_table = [] {
    Latin1Table table{};
    for (Py_UCS4 code_point = 0; code_point < 256; ++code_point) {
        table.word[code_point] = in_table(code_point);
    }
    return table;
}();

inline bool is_word_character(Py_UCS4 code_point)
{
    return code_point < 256 ? latin1_table.word[code_point] : in_table(code_point);
}

}  // namespace radikon::words
