// The command's word scanner over UTF-8 bytes, read as the interpreter's decoder reads them
// (common/utf8.hpp), so that text read here splits into the words that the decoded text has.
// Both the command's splitter and the column stemmer scan with it.
#pragma once

#include "common/utf8.hpp"
#include "common/word_table.hpp"

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace radikon {

// UTF-8 text, as bytes.
struct Utf8 {
    const unsigned char* data;
    Py_ssize_t length;
};

// What a byte says of the character it begins: ASCII that is a word character or not, or the
// start of something longer (or of nothing well-formed), which takes a closer look.
enum ByteKind : unsigned char { separator_byte, word_byte, other_byte };

struct ByteKinds {
    ByteKind kind[256];
};

constexpr ByteKinds byte_kinds = [] {
    ByteKinds table{};
    for (int byte = 0; byte < 256; ++byte) {
        table.kind[byte] = byte >= 0x80                                           ? other_byte
                           : in_table(static_cast<Py_UCS4>(byte))           ? word_byte
                                                                            : separator_byte;
    }
    return table;
}();

// ASCII word characters are letters, digits and the low line, as the table says (checked here
// at build time), so that sixteen bytes at a time can be told apart without it.
constexpr bool is_ascii_word_byte(unsigned char byte)
{
    return (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z') || byte == '_';
}

static_assert([] {
    for (int byte = 0; byte < 0x80; ++byte) {
        if ((byte_kinds.kind[byte] == word_byte) != is_ascii_word_byte(static_cast<unsigned char>(byte))) {
            return false;
        }
    }
    return true;
}());

#if defined(__SSE2__)
// A bit per byte of the sixteen in `block`, set for an ASCII word byte.
[[gnu::always_inline]] inline unsigned ascii_word_bits(__m128i block)
{
    // x in [low, low + count) as a signed comparison of x - low - 128 with count - 128.
    const auto in_range = [](__m128i x, char low, char count) {
        return _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(-low - 128))),
                              _mm_set1_epi8(static_cast<char>(count - 128)));
    };
    const __m128i word = _mm_or_si128(
        _mm_or_si128(in_range(_mm_or_si128(block, _mm_set1_epi8(0x20)), 'a', 26), in_range(block, '0', 10)),
        _mm_cmpeq_epi8(block, _mm_set1_epi8('_')));
    return static_cast<unsigned>(_mm_movemask_epi8(word));
}
#endif

#if defined(__SSE2__) || defined(__ARM_NEON)
constexpr std::ptrdiff_t block_size = 16;

// Of the sixteen bytes at `bytes`, the index of the first that is not of `kind` (an ASCII
// kind), or 16 when all are. A byte past ASCII is of neither.
inline int first_not_of_kind(const unsigned char* bytes, ByteKind kind)
{
#if defined(__SSE2__)
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const unsigned word_bits = ascii_word_bits(block);
    const unsigned high_bits = static_cast<unsigned>(_mm_movemask_epi8(block));
    const unsigned others = (kind == word_byte ? ~word_bits : word_bits | high_bits) & 0xFFFF;
    return others == 0 ? 16 : __builtin_ctz(others);
#else
    const uint8x16_t block = vld1q_u8(bytes);
    const uint8x16_t lower = vorrq_u8(block, vdupq_n_u8(0x20));
    const uint8x16_t word = vorrq_u8(vorrq_u8(vcltq_u8(vsubq_u8(lower, vdupq_n_u8('a')), vdupq_n_u8(26)),
                                              vcltq_u8(vsubq_u8(block, vdupq_n_u8('0')), vdupq_n_u8(10))),
                                     vceqq_u8(block, vdupq_n_u8('_')));
    const uint8x16_t high = vcgeq_u8(block, vdupq_n_u8(0x80));
    const uint8x16_t others = kind == word_byte ? vmvnq_u8(word) : vorrq_u8(word, high);
    // Four bits a byte, as a 64-bit value.
    const std::uint64_t bits = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(others), 4)), 0);
    return bits == 0 ? 16 : __builtin_ctzll(bits) / 4;
#endif
}
#endif

// Past the ASCII bytes of `kind` from `byte` on, sixteen at a time where the text allows.
[[gnu::always_inline]] inline const unsigned char* skip_kind(const unsigned char* byte, const unsigned char* stop,
                                                            ByteKind kind)
{
#if defined(__SSE2__) || defined(__ARM_NEON)
    while (stop - byte >= block_size) {
        const int index = first_not_of_kind(byte, kind);
        byte += index;
        if (index != block_size) {
            return byte;
        }
    }
#endif
    while (byte != stop && byte_kinds.kind[*byte] == kind) {
        ++byte;
    }
    return byte;
}

// Whether the character at `byte` (not ASCII) is a word character; `length` becomes how many
// bytes it takes. A byte that begins no well-formed sequence is one character that is none, as
// the replacement character the decoder makes of it is none.
inline bool is_word_sequence(const unsigned char* byte, const unsigned char* stop, int& length)
{
    length = well_formed_length(byte, stop - byte);
    if (length == 0) {
        length = 1;
        return false;
    }
    return is_word_character(code_point(byte, length));
}

// Whether two bytes are one well-formed character of two bytes that is a word character, for
// every pair of bytes (the first in the low half of the index): one load a character for the
// letters of Latin scripts beyond ASCII, Greek, Cyrillic, Armenian, Hebrew and Arabic.
struct TwoByteWords {
    bool word[0x10000];
};

constexpr TwoByteWords two_byte_words = [] {
    TwoByteWords table{};
    for (unsigned lead = 0xC2; lead < 0xE0; ++lead) {
        for (unsigned next = 0x80; next < 0xC0; ++next) {
            table.word[lead | (next << 8)] = in_table(((lead & 0x1Fu) << 6) | (next & 0x3Fu));
        }
    }
    return table;
}();

// Past the word characters of two and three bytes from `byte` on: the letters of every script
// of the Basic Multilingual Plane but ASCII. A three-byte sequence that begins with E0 or ED,
// which has a narrower second byte, takes the general way.
[[gnu::always_inline]] inline const unsigned char* skip_multibyte_words(const unsigned char* byte,
                                                                       const unsigned char* stop)
{
    for (;;) {
        if (stop - byte >= 2 && two_byte_words.word[byte[0] | (byte[1] << 8)]) {
            byte += 2;
        }
        else if (stop - byte >= 3 && static_cast<unsigned char>(byte[0] - 0xE1) < 0xF0 - 0xE1 && byte[0] != 0xED
                 && is_continuation(byte[1]) && is_continuation(byte[2])
                 && bmp_table.word[((byte[0] & 0x0Fu) << 12) | ((byte[1] & 0x3Fu) << 6) | (byte[2] & 0x3Fu)]) {
            byte += 3;
        }
        else {
            return byte;
        }
    }
}

// Where the next word at or after `byte` starts; `stop` when none does.
[[gnu::always_inline]] inline const unsigned char* word_start(const unsigned char* byte, const unsigned char* stop)
{
    int length;
    for (;;) {
        byte = skip_kind(byte, stop, separator_byte);
        if (byte == stop || byte_kinds.kind[*byte] == word_byte || is_word_sequence(byte, stop, length)) {
            return byte;
        }
        byte += length;
    }
}

// Where the word that goes on at `byte` (a word character's first byte) ends.
[[gnu::always_inline]] inline const unsigned char* word_end(const unsigned char* byte, const unsigned char* stop)
{
    int length;
    for (;;) {
        byte = skip_kind(byte, stop, word_byte);
        if (byte == stop || byte_kinds.kind[*byte] == separator_byte) {
            break;
        }
        byte = skip_multibyte_words(byte, stop);
        if (byte != stop && byte_kinds.kind[*byte] == other_byte) {
            if (!is_word_sequence(byte, stop, length)) {
                break;
            }
            byte += length;
        }
    }
    return byte;
}

// The next run of word characters at or after `position`: [start, end), or start == end ==
// text.length when there is none. Runs of ASCII go by skip_kind, runs of other letters of the
// Basic Multilingual Plane by skip_multibyte_words, anything else a character a step.
[[gnu::always_inline]] inline void next_word(Utf8 text, Py_ssize_t position, Py_ssize_t& start, Py_ssize_t& end)
{
    const unsigned char* const stop = text.data + text.length;
    const unsigned char* const first = word_start(text.data + position, stop);
    start = first - text.data;
    end = word_end(first, stop) - text.data;
}

// The words of one text in turn, as next_word finds them, for a caller that reads them all: the
// kinds of 64 bytes are worked out at once, and an ASCII word that begins and ends among them, on
// ASCII bytes, is found from those alone; any other takes next_word's way. The bytes up to
// `readable` may be read (a text in a larger buffer), past the text's end too.
class WordCursor {
public:
    WordCursor(Utf8 text, const unsigned char* readable) : text_(text), readable_(readable) {}

    // The next word, [start, end): false when none is left.
    [[gnu::always_inline]] bool next(Py_ssize_t& start, Py_ssize_t& end)
    {
        while (position_ < text_.length) {
            if (position_ - window_ >= window_size) {
                fill(position_);
            }
            const auto offset = static_cast<unsigned>(position_ - window_);
            const std::uint64_t ahead = (word_bits_ | high_bits_) >> offset;
            if (ahead == 0) {
                position_ = window_ + window_size;  // ASCII separators to the window's end
                continue;
            }
            const unsigned first = offset + static_cast<unsigned>(__builtin_ctzll(ahead));
            const std::uint64_t beyond = ~word_bits_ >> first;  // ones past the word's ASCII bytes
            if (((high_bits_ >> first) & 1) == 0 && beyond != 0) {
                const unsigned last = first + static_cast<unsigned>(__builtin_ctzll(beyond));
                if (((high_bits_ >> last) & 1) == 0) {
                    start = window_ + first;
                    end = position_ = window_ + last;
                    return true;
                }
            }
            next_word(text_, position_, start, end);
            position_ = end;
            return start != text_.length;
        }
        return false;
    }

private:
    static constexpr Py_ssize_t window_size = 64;

    // The kinds of the 64 bytes from `position` on; past the text's end, separators.
    void fill(Py_ssize_t position)
    {
        window_ = position;
        const unsigned char* bytes = text_.data + position;
        const Py_ssize_t left = text_.length - position;
        unsigned char padded[window_size];
        if (left < window_size && readable_ - bytes < window_size) {
            std::memset(padded, ' ', sizeof padded);
            std::memcpy(padded, bytes, static_cast<std::size_t>(left));
            bytes = padded;
        }
        word_bits_ = high_bits_ = 0;
#if defined(__SSE2__)
        for (int i = 0; i < window_size; i += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            word_bits_ |= std::uint64_t{ascii_word_bits(block)} << i;
            high_bits_ |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(block))} << i;
        }
#else
        for (int i = 0; i < window_size; ++i) {
            word_bits_ |= std::uint64_t{byte_kinds.kind[bytes[i]] == word_byte} << i;
            high_bits_ |= std::uint64_t{bytes[i] >= 0x80} << i;
        }
#endif
        if (left < window_size) {
            const std::uint64_t inside = (std::uint64_t{1} << left) - 1;
            word_bits_ &= inside;
            high_bits_ &= inside;
        }
    }

    Utf8 text_;
    const unsigned char* readable_;
    Py_ssize_t position_ = 0;
    Py_ssize_t window_ = -window_size;  // where the bytes of the bits start
    std::uint64_t word_bits_ = 0;  // a bit per byte of the window: an ASCII word byte
    std::uint64_t high_bits_ = 0;  // a byte past ASCII
};

}  // namespace radikon
