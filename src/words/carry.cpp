#include "carry.hpp"

#include "word_table.hpp"

namespace radikon::words {

namespace {

// How long the UTF-8 sequence that `lead` begins is; 0 for a byte that begins none.
int sequence_length(unsigned char lead)
{
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xC2) {
        return 0;  // a continuation byte, or the start of an overlong form
    }
    return lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
}

// Whether bytes[0, count) may begin a well-formed sequence. After E0, ED, F0 and F4 the second
// byte has a narrower range, which rules out overlong forms, surrogates and code points past
// U+10FFFF; the decoder refuses those at that byte already.
bool valid_prefix(const unsigned char* bytes, Py_ssize_t count)
{
    if (count >= 2) {
        const unsigned char second = bytes[1];
        const bool fits = bytes[0] == 0xE0   ? second >= 0xA0 && second <= 0xBF
                          : bytes[0] == 0xED ? second >= 0x80 && second <= 0x9F
                          : bytes[0] == 0xF0 ? second >= 0x90 && second <= 0xBF
                          : bytes[0] == 0xF4 ? second >= 0x80 && second <= 0x8F
                                             : (second & 0xC0) == 0x80;
        if (!fits) {
            return false;
        }
    }
    for (Py_ssize_t i = 2; i < count; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) {
            return false;
        }
    }
    return true;
}

Py_UCS4 code_point(const unsigned char* bytes, int length)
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

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The interpreter's decoder also holds back the first two bytes of a surrogate (ED A0-BF) at
// the end of what it is given, for error handlers that let surrogates through.
bool held_surrogate_start(const unsigned char* bytes, Py_ssize_t count)
{
    return count == 2 && bytes[0] == 0xED && bytes[1] >= 0xA0 && bytes[1] <= 0xBF;
}

// Reads backwards: first a character cut short at the end (what the decoder holds back), then
// complete, well-formed word characters, as many as there are.
Py_ssize_t carry_start(const unsigned char* bytes, Py_ssize_t size)
{
    Py_ssize_t end = size;
    for (Py_ssize_t lead = size - 1; lead >= 0 && lead >= size - 3; --lead) {
        if (!is_continuation(bytes[lead])) {
            const Py_ssize_t count = size - lead;
            if (sequence_length(bytes[lead]) > count
                && (valid_prefix(bytes + lead, count) || held_surrogate_start(bytes + lead, count))) {
                end = lead;
            }
            break;
        }
    }
    while (end > 0) {
        Py_ssize_t lead = end - 1;
        while (lead > 0 && lead > end - 4 && is_continuation(bytes[lead])) {
            --lead;
        }
        const int length = sequence_length(bytes[lead]);
        if (length != end - lead || !valid_prefix(bytes + lead, length)
            || !is_word_character(code_point(bytes + lead, length))) {
            break;
        }
        end = lead;
    }
    return end;
}

}  // namespace

PyObject* carry_start_of(PyObject*, PyObject* data)
{
    if (!PyBytes_Check(data)) {
        PyErr_Format(PyExc_TypeError, "carry_start() argument must be bytes, not %.200s", Py_TYPE(data)->tp_name);
        return nullptr;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data));
    return PyLong_FromSsize_t(carry_start(bytes, PyBytes_GET_SIZE(data)));
}

}  // namespace radikon::words
