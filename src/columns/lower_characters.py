"""How this interpreter's str.lower lower-cases each character, for the column
stemmer, which lower-cases words without the interpreter (on threads that do
not hold it).

str.lower maps each character on its own, to one character or to several (the
special casings: 'İ' becomes 'i' and a combining dot), but for the capital
sigma: it is final ('ς') when a cased character comes before it and none after
it, past any case-ignorable ones. Both properties are read off str.lower
itself, so the table agrees with the interpreter it is built for:

- cased: (c + 'Σ').lower() ends in 'ς';
- case-ignorable: not cased, and ('A' + c + 'Σ').lower() ends in 'ς'.

(A character that Unicode calls both counts as case-ignorable alone here, as
str.lower skips case-ignorable characters before it asks whether one is cased.)

The build runs this file as a script to write the table:

    python lower_characters.py OUTPUT.inc
"""

import sys
import unicodedata

CODE_POINTS = 0x110000
BLOCK = 256  # code points per block of the table
CASED, CASE_IGNORABLE, SPECIAL = 1, 2, 4
FLAG_BITS = 3


def entry(char, specials):
    """The character's 32-bit entry: its flags, and either how far its
    lower-case form lies from it or, for a form of several characters, the
    number of that form in `specials` (which it adds when new)."""
    flags = 0
    if (char + "\u03a3").lower().endswith("\u03c2"):
        flags |= CASED
    elif ("A" + char + "\u03a3").lower().endswith("\u03c2"):
        flags |= CASE_IGNORABLE
    lower = char.lower()
    if len(lower) == 1:
        return flags | ((ord(lower) - ord(char)) << FLAG_BITS) & 0xFFFFFFFF
    number = specials.setdefault(lower, len(specials))
    return flags | SPECIAL | (number << FLAG_BITS)


def c_string(text):
    return '"' + "".join(f"\\x{byte:02x}" for byte in text.encode("utf-8")) + '"'


def table_source():
    """C++ source of the two-level table: a block number per block of code
    points, each distinct block's entries once, and the special forms as
    UTF-8."""
    specials, distinct, numbers = {}, {}, []
    for first in range(0, CODE_POINTS, BLOCK):
        block = tuple(entry(chr(cp), specials) for cp in range(first, first + BLOCK))
        numbers.append(distinct.setdefault(block, len(distinct)))
    assert len(distinct) < 1 << 16, "block numbers are stored in two bytes"
    rows = ",\n".join("    {" + ", ".join(f"{e:#x}" for e in block) + "}" for block in distinct)
    index = ",\n".join("    " + ", ".join(map(str, numbers[i:i + 32])) for i in range(0, len(numbers), 32))
    forms = ",\n".join(f"    {{{c_string(form)}, {len(form.encode('utf-8'))}}}" for form in specials)
    longest = max(len(form.encode("utf-8")) for form in specials)
    return (
        f"// Written by src/columns/lower_characters.py from Unicode {unicodedata.unidata_version}.\n"
        f"constexpr int lower_table_block_bits = {BLOCK.bit_length() - 1};\n"
        f"constexpr int lower_flag_bits = {FLAG_BITS};\n"
        f"constexpr std::uint32_t lower_cased = {CASED}, lower_case_ignorable = {CASE_IGNORABLE}, "
        f"lower_special = {SPECIAL};\n"
        f"constexpr std::uint32_t lower_table_blocks[{len(distinct)}][{BLOCK}] = {{\n{rows}\n}};\n"
        f"constexpr std::uint16_t lower_table_index[{len(numbers)}] = {{\n{index}\n}};\n"
        f"constexpr int lower_special_longest = {longest};\n"
        f"constexpr SpecialForm lower_special_forms[{len(specials)}] = {{\n{forms}\n}};\n"
    )


if __name__ == "__main__":
    with open(sys.argv[1], "w", encoding="ascii") as out:
        out.write(table_source())
