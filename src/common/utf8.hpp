// The UTF-8 sequences that the interpreter's strict decoder accepts: the Unicode standard's
// well-formed ones (no overlong forms, no surrogates, nothing past U+10FFFF). Both modules read
// UTF-8 by these, so that the codec and the word scanner accept and refuse the same bytes.
#pragma once

#include <Python.h>

namespace radikon {

// How long the UTF-8 sequence that `lead` begins is; 0 for a byte that begins none.
inline int sequence_length(unsigned char lead)
{
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xC2) {
        return 0;  // a continuation byte, or the start of an overlong form
    }
    return lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
}

inline bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Whether bytes[0, count) may begin a well-formed sequence. After E0, ED, F0 and F4 the second
// byte has a narrower range, which rules out overlong forms, surrogates and code points past
// U+10FFFF; the decoder refuses those at that byte already.
inline bool valid_prefix(const unsigned char* bytes, Py_ssize_t count)
{
    if (count >= 2) {
        const unsigned char second = bytes[1];
        const bool fits = bytes[0] == 0xE0   ? second >= 0xA0 && second <= 0xBF
                          : bytes[0] == 0xED ? second >= 0x80 && second <= 0x9F
                          : bytes[0] == 0xF0 ? second >= 0x90 && second <= 0xBF
                          : bytes[0] == 0xF4 ? second >= 0x80 && second <= 0x8F
                                             : is_continuation(second);
        if (!fits) {
            return false;
        }
    }
    for (Py_ssize_t i = 2; i < count; ++i) {
        if (!is_continuation(bytes[i])) {
            return false;
        }
    }
    return true;
}

inline Py_UCS4 code_point(const unsigned char* bytes, int length)
{
    switch (length) {
    case 1:
        return bytes[0];
    case 2:
        return (Py_UCS4{bytes[0] & 0x1Fu} << 6) | (bytes[1] & 0x3Fu);
    case 3:
        return (Py_UCS4{bytes[0] & 0x0Fu} << 12) | (Py_UCS4{bytes[1] & 0x3Fu} << 6) | (bytes[2] & 0x3Fu);
    default:
        return (Py_UCS4{bytes[0] & 0x07u} << 18) | (Py_UCS4{bytes[1] & 0x3Fu} << 12)
            | (Py_UCS4{bytes[2] & 0x3Fu} << 6) | (bytes[3] & 0x3Fu);
    }
}

// The length of the well-formed sequence at bytes[0] (of `available` bytes), or 0 when none
// starts there.
inline int well_formed_length(const unsigned char* bytes, Py_ssize_t available)
{
    const int length = sequence_length(bytes[0]);
    return length <= available && valid_prefix(bytes, length) ? length : 0;
}

}  // namespace radikon
