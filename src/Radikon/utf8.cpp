/*
 * Converts between UTF-8 bytes and str objects with direct loops, and leaves ill-formed or
 * unsuitable input to the interpreter's own codec. Decoding tests for pure ASCII first; other
 * input gets a measuring pass that validates it and finds the count and the widest of its code
 * points, then a writing pass into a str allocated from those two numbers. Encoding bounds the
 * output size and looks for surrogates before it writes a byte. The writing loops check nothing
 * themselves, so they must stay behind those earlier passes.
 */
#include "utf8.hpp"

#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace radikon {

namespace {

// What PyUnicode_New needs to allocate a str: the widest code point decides whether a character is
// stored in one, two or four bytes.
struct Shape {
    Py_ssize_t length;  // in code points
    Py_UCS4 widest;
};

// Walks well-formed UTF-8 only (common/utf8.hpp). Returns false at the first ill-formed
// sequence. Inlined into each caller: the decoder is the hot one, and a call costs it.
[[gnu::always_inline]] inline bool measure(std::string_view bytes, Shape& shape)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto size = static_cast<Py_ssize_t>(bytes.size());
    shape = {0, 0};
    for (Py_ssize_t index = 0; index < size; ++shape.length) {
        // Zero stands for an ill-formed sequence; the remaining size is passed so that a sequence
        // cut off by the end of the input can be told.
        const int length = well_formed_length(data + index, size - index);
        if (length == 0) {
            return false;
        }
        const Py_UCS4 value = code_point(data + index, length);
        shape.widest = value > shape.widest ? value : shape.widest;
        index += length;
    }
    return true;
}

// Collects the bits of all bytes by OR and tests the top bit of each byte once at the end, without
// an early exit. Eleven bytes make one chunk of eight and three single steps. Byte order does not
// matter, since the mask is the same in each byte. Empty input counts as ASCII.
bool is_ascii(std::string_view bytes)
{
    std::uint64_t high_bits = 0;
    std::size_t index = 0;
    for (; index + 8 <= bytes.size(); index += 8) {
        std::uint64_t chunk;
        // Copied rather than read through a cast pointer, because the bytes may start at any
        // address.
        std::memcpy(&chunk, bytes.data() + index, 8);
        high_bits |= chunk;
    }
    for (; index < bytes.size(); ++index) {
        high_bits |= static_cast<unsigned char>(bytes[index]);
    }
    return (high_bits & 0x8080808080808080ULL) == 0;
}

// `bytes` is well-formed, so every sequence is taken at its word.
template <typename Unit>
void write_code_points(std::string_view bytes, Unit* target)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t index = 0; index < bytes.size(); ++target) {
        // In well-formed input a lead byte is never 0x80 to 0xBF, so three comparisons settle the
        // length. The casts to Unit lose nothing as long as the target's width was chosen from the
        // widest code point.
        const unsigned char lead = data[index];
        if (lead < 0x80) {
            *target = static_cast<Unit>(lead);
            index += 1;
        }
        else if (lead < 0xE0) {
            *target = static_cast<Unit>(code_point(data + index, 2));
            index += 2;
        }
        else if (lead < 0xF0) {
            *target = static_cast<Unit>(code_point(data + index, 3));
            index += 3;
        }
        else {
            *target = static_cast<Unit>(code_point(data + index, 4));
            index += 4;
        }
    }
}

// Writes one to four bytes per unit and returns the total. U+20AC takes the three-byte branch and
// gives E2 82 AC. Neither the room in `out` nor surrogates are checked here; encode_utf8 does both
// first.
template <typename Unit>
std::size_t encode_units(const Unit* units, Py_ssize_t length, char* out)
{
    char* start = out;
    for (Py_ssize_t index = 0; index < length; ++index) {
        const Py_UCS4 code_point = units[index];
        if (code_point < 0x80) {
            *out++ = static_cast<char>(code_point);
        }
        else if (code_point < 0x800) {
            *out++ = static_cast<char>(0xC0 | code_point >> 6);
            *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
        }
        else if (code_point < 0x10000) {
            *out++ = static_cast<char>(0xE0 | code_point >> 12);
            *out++ = static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
            *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
        }
        else {
            *out++ = static_cast<char>(0xF0 | code_point >> 18);
            *out++ = static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
            *out++ = static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
            *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
        }
    }
    return static_cast<std::size_t>(out - start);
}

}  // namespace

bool encode_utf8(PyObject* text, std::span<char> buffer, std::string_view& bytes)
{
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    // Each character takes at most one more byte than its width in the str, four at most.
    const auto bound = static_cast<std::size_t>(length) * static_cast<std::size_t>(kind + 1);
    // The bound is taken from the width alone, so text that would fit can be refused: 256 bytes
    // admit 128 characters of one-byte width, 85 of two and 51 of four.
    if (bound > buffer.size()) {
        return false;
    }
    std::size_t size;
    if (kind == PyUnicode_1BYTE_KIND) {
        size = encode_units(PyUnicode_1BYTE_DATA(text), length, buffer.data());
    }
    else if (kind == PyUnicode_2BYTE_KIND) {
        const Py_UCS2* units = PyUnicode_2BYTE_DATA(text);
        // The whole text is searched before anything is written. The one-byte kind needs no such
        // search, as its characters end at U+00FF.
        for (Py_ssize_t index = 0; index < length; ++index) {
            if (units[index] >= 0xD800 && units[index] <= 0xDFFF) {
                return false;  // a lone surrogate: the interpreter raises the error
            }
        }
        size = encode_units(units, length, buffer.data());
    }
    else {
        const Py_UCS4* units = PyUnicode_4BYTE_DATA(text);
        for (Py_ssize_t index = 0; index < length; ++index) {
            if (units[index] >= 0xD800 && units[index] <= 0xDFFF) {
                return false;
            }
        }
        size = encode_units(units, length, buffer.data());
    }
    // A view into the caller's buffer, valid only as long as that is; on a false return `bytes` is
    // left as it was.
    bytes = {buffer.data(), size};
    return true;
}

PyObject* decode_utf8(std::string_view bytes)
{
    const auto size = static_cast<Py_ssize_t>(bytes.size());
    // These values already describe ASCII input, one character per byte and none above 127;
    // measure replaces them for anything else.
    Shape shape{size, 127};
    const bool ascii = is_ascii(bytes);
    // Ill-formed input gets the interpreter's own UnicodeDecodeError; strings of one character
    // or none keep the interpreter's shared objects.
    if ((!ascii && !measure(bytes, shape)) || shape.length < 2) {
        return PyUnicode_DecodeUTF8(bytes.data(), size, nullptr);
    }
    // The widest value must be exact, not just an upper limit: the interpreter expects each str in
    // its narrowest kind. The four bytes of "für" give length 3 and widest 0xFC, hence one byte
    // per character.
    PyObject* text = PyUnicode_New(shape.length, shape.widest);
    if (text == nullptr) {
        return nullptr;
    }
    if (ascii) {
        std::memcpy(PyUnicode_DATA(text), bytes.data(), bytes.size());
    }
    else if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) {
        write_code_points(bytes, PyUnicode_1BYTE_DATA(text));
    }
    else if (PyUnicode_KIND(text) == PyUnicode_2BYTE_KIND) {
        write_code_points(bytes, PyUnicode_2BYTE_DATA(text));
    }
    else {
        write_code_points(bytes, PyUnicode_4BYTE_DATA(text));
    }
    return text;
}

PyObject* checked_utf8_bytes(std::string_view bytes)
{
    Shape shape;
    // Only the verdict of measure counts here; the shape it fills is not used.
    if (is_ascii(bytes) || measure(bytes, shape)) {
        return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    }
    // Ill-formed: the interpreter's decoder decides, and raises its own UnicodeDecodeError.
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (text == nullptr) {
        return nullptr;
    }
    PyObject* encoded = PyUnicode_AsUTF8String(text);
    Py_DECREF(text);
    return encoded;
}

PyObject* encode_stem(PyObject* stem)
{
    // An ASCII str stores exactly the bytes of its UTF-8 form, so they are copied without
    // encoding.
    if (PyUnicode_IS_ASCII(stem)) {
        return PyBytes_FromStringAndSize(static_cast<const char*>(PyUnicode_DATA(stem)),
                                         PyUnicode_GET_LENGTH(stem));
    }
    char buffer[256];
    std::string_view bytes;
    if (!encode_utf8(stem, buffer, bytes)) {
        // Reached for a stem too long for the buffer or one with a lone surrogate; for the latter
        // this call raises the error.
        return PyUnicode_AsUTF8String(stem);
    }
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

}  // namespace radikon
