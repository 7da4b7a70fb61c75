// UTF-8 both ways between str objects and the library's bytes, for the short strings that
// words and stems are.
#pragma once

#include <Python.h>

#include <span>
#include <string_view>

namespace radikon {

// Strict UTF-8 decoding, equal in result and errors to PyUnicode_DecodeUTF8(..., "strict").
// Stems are short, so a validating pass that also finds the widest character, followed by one
// pass writing straight into the new str, beats the interpreter's general decoder severalfold.
PyObject* decode_utf8(std::string_view bytes);

// A bytes object holding `bytes` once the check of strict decoding has passed: equal in result
// and errors to encoding PyUnicode_DecodeUTF8(..., "strict") again, without the str between.
PyObject* checked_utf8_bytes(std::string_view bytes);

// The UTF-8 encoding of a str that holds no lone surrogate (a stem), as a new bytes object;
// equal to PyUnicode_AsUTF8String, without its general encoder for the short strings stems are.
PyObject* encode_stem(PyObject* stem);

// Encodes `text` into `buffer` without allocating and points `bytes` at the result. Returns
// false, with nothing raised, when the text may not fit or holds a lone surrogate; the
// interpreter's own encoder then decides.
bool encode_utf8(PyObject* text, std::span<char> buffer, std::string_view& bytes);

}  // namespace radikon
