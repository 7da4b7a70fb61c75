"""Which characters make up words, by this interpreter's Unicode database.

A word character is one that Python's ``\\w`` matches (``str.isalnum()``:
letters and digits of every script, and the underscore), a combining mark
(categories Mn, Mc, Me: vowel signs, viramas, accents written apart), other
connector punctuation (Pc) or a zero-width (non-)joiner. ``\\w`` alone would
cut Hindi, Nepali or Tamil words apart at every vowel sign and virama.

The build runs this file as a script to write the lookup table that the
scanner (_radikon._words) is compiled with:

    python word_characters.py OUTPUT.inc
"""

import sys
import unicodedata

JOINERS = "\u200c\u200d"
WORD_CATEGORIES = frozenset({"Mn", "Mc", "Me", "Pc"})
CODE_POINTS = 0x110000
BLOCK = 256  # code points per block of the table


def is_word_character(char):
    return (char.isalnum() or char == "_" or char in JOINERS
            or unicodedata.category(char) in WORD_CATEGORIES)


def blocks():
    """Each block of BLOCK code points as a bitmap of BLOCK // 8 bytes, bit
    (cp % 8) of byte (cp % BLOCK // 8) set for a word character."""
    for first in range(0, CODE_POINTS, BLOCK):
        bits = bytearray(BLOCK // 8)
        for cp in range(first, first + BLOCK):
            if is_word_character(chr(cp)):
                bits[(cp - first) >> 3] |= 1 << (cp & 7)
        yield bytes(bits)


def table_source():
    """C++ source of the two-level table: a block number per block of code
    points, and each distinct block's bitmap once."""
    distinct, numbers = {}, []
    for bits in blocks():
        numbers.append(distinct.setdefault(bits, len(distinct)))
    assert len(distinct) <= 256, "block numbers are stored in one byte"
    rows = ",\n".join("    {" + ", ".join(map(str, bits)) + "}" for bits in distinct)
    index = ",\n".join("    " + ", ".join(map(str, numbers[i:i + 32])) for i in range(0, len(numbers), 32))
    return (
        f"// Written by src/_radikon/word_characters.py from Unicode {unicodedata.unidata_version}.\n"
        f'constexpr char word_table_unidata_version[] = "{unicodedata.unidata_version}";\n'
        f"constexpr int word_table_block_bits = {BLOCK.bit_length() - 1};\n"
        f"constexpr std::uint8_t word_table_blocks[{len(distinct)}][{BLOCK // 8}] = {{\n{rows}\n}};\n"
        f"constexpr std::uint8_t word_table_index[{len(numbers)}] = {{\n{index}\n}};\n"
    )


if __name__ == "__main__":
    with open(sys.argv[1], "w", encoding="ascii") as out:
        out.write(table_source())
