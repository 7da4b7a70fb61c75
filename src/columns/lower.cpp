/*
 * Lower-cases one UTF-8 word. ASCII without capitals comes back as a view of the input; any other
 * word is rewritten whole, character by character, into the caller's scratch buffer. Non-ASCII
 * characters go through a two-level table whose entries hold flags in the low bits and, above
 * them, a delta or the index of a special form. Capital sigma alone depends on its neighbours. A
 * result in scratch lasts only until the buffer is next used.
 */
#include "lower.hpp"

#include "common/utf8.hpp"

#include <cstdint>

namespace radikon::columns {

namespace {

struct SpecialForm {
    const char* utf8;
    int size;
};

#include "lower_table.inc"

constexpr Py_UCS4 capital_sigma = 0x3A3, small_sigma = 0x3C3, final_sigma = 0x3C2;

// The high bits of the code point pick a block through the index, the low lower_table_block_bits
// the entry within it, so equal blocks can be shared.
std::uint32_t entry_of(Py_UCS4 code_point)
{
    return lower_table_blocks[lower_table_index[code_point >> lower_table_block_bits]]
                             [code_point & ((1u << lower_table_block_bits) - 1)];
}

bool is_cased(std::uint32_t entry)
{
    return (entry & lower_cased) != 0;
}

bool is_case_ignorable(std::uint32_t entry)
{
    return (entry & lower_case_ignorable) != 0;
}

// The code point of the character that ends at `end` (the UTF-8 of a well-formed text).
const unsigned char* previous_character(const unsigned char* end, Py_UCS4& code_point)
{
    // At least one byte must lie before `end`: the walk back has no bound of its own and relies on
    // meeting a lead byte.
    const unsigned char* start = end - 1;
    while (is_continuation(*start)) {
        --start;
    }
    code_point = radikon::code_point(start, static_cast<int>(end - start));
    return start;
}

// Whether the capital sigma (two bytes) at `sigma` in the word [start, stop) is final: a cased
// character before it and none after it, past case-ignorable ones, as str.lower decides it.
bool is_final_sigma(const unsigned char* start, const unsigned char* sigma, const unsigned char* stop)
{
    const unsigned char* byte = sigma;
    std::uint32_t entry = 0;
    bool found = false;
    while (byte != start) {
        Py_UCS4 code_point;
        byte = previous_character(byte, code_point);
        entry = entry_of(code_point);
        if (!is_case_ignorable(entry)) {
            found = true;
            break;
        }
    }
    // With nothing but case-ignorable characters before it, or nothing at all, the sigma is not
    // final: a lone capital sigma becomes U+03C3.
    if (!found || !is_cased(entry)) {
        return false;
    }
    for (byte = sigma + 2; byte != stop;) {
        const int length = sequence_length(*byte);
        entry = entry_of(code_point(byte, length));
        byte += length;
        if (!is_case_ignorable(entry)) {
            return !is_cased(entry);
        }
    }
    // The word ended without another deciding character, as in ΟΔΟΣ, whose last letter becomes
    // U+03C2.
    return true;
}

// Returns the position after the last byte written; U+03C3, for example, becomes CF 83. The caller
// provides the room.
unsigned char* put_utf8(unsigned char* out, Py_UCS4 code_point)
{
    if (code_point < 0x80) {
        *out++ = static_cast<unsigned char>(code_point);
    }
    else if (code_point < 0x800) {
        *out++ = static_cast<unsigned char>(0xC0 | (code_point >> 6));
        *out++ = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    }
    else if (code_point < 0x10000) {
        *out++ = static_cast<unsigned char>(0xE0 | (code_point >> 12));
        *out++ = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    }
    else {
        *out++ = static_cast<unsigned char>(0xF0 | (code_point >> 18));
        *out++ = static_cast<unsigned char>(0x80 | ((code_point >> 12) & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    }
    return out;
}

}  // namespace

// `failed` is only ever set, never cleared, so the caller must pass it in as false.
std::string_view lower_word(std::string_view word, GrowingArray<unsigned char, RawMemory>& scratch, bool& failed)
{
    const auto* start = reinterpret_cast<const unsigned char*>(word.data());
    const unsigned char* const stop = start + word.size();
    // Most words are ASCII and already lower-case: nothing to write.
    const unsigned char* byte = start;
    while (byte != stop && *byte < 0x80 && !(*byte >= 'A' && *byte <= 'Z')) {
        ++byte;
    }
    if (byte == stop) {
        return word;
    }
    // A character's lower-case form takes at most four bytes, or a special form's.
    constexpr std::size_t widest = lower_special_longest > 4 ? lower_special_longest : 4;
    scratch.clear();
    unsigned char* out = scratch.extend(static_cast<Py_ssize_t>(word.size() * widest));
    if (out == nullptr) {
        failed = true;
        return {};
    }
    const unsigned char* const first = out;
    // Starts over from the first byte, since the prefix scanned above has not been copied.
    for (byte = start; byte != stop;) {
        if (*byte < 0x80) {
            *out++ = *byte >= 'A' && *byte <= 'Z' ? *byte | 0x20 : *byte;
            ++byte;
            continue;
        }
        const int length = sequence_length(*byte);
        const Py_UCS4 code_point = radikon::code_point(byte, length);
        const std::uint32_t entry = entry_of(code_point);
        // Tested before the table's result is used, and against the input word, because the output
        // already written has lost its capitals.
        if (code_point == capital_sigma) {
            out = put_utf8(out, is_final_sigma(start, byte, stop) ? final_sigma : small_sigma);
        }
        else if (entry & lower_special) {
            const SpecialForm& form = lower_special_forms[entry >> lower_flag_bits];
            for (int i = 0; i < form.size; ++i) {
                *out++ = static_cast<unsigned char>(form.utf8[i]);
            }
        }
        else {
            // The signed shift keeps the delta's sign, so a lower-case form may lie below its
            // capital; U+00C0 to U+00E0 is a delta of 32.
            const auto delta = static_cast<std::int32_t>(entry) >> lower_flag_bits;
            out = put_utf8(out, static_cast<Py_UCS4>(static_cast<std::int32_t>(code_point) + delta));
        }
        byte += length;
    }
    return {reinterpret_cast<const char*>(first), static_cast<std::size_t>(out - first)};
}

}  // namespace radikon::columns
