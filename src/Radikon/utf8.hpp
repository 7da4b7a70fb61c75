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

// Encodes `text` into `buffer` without allocating and points `bytes` at the result. Returns
// false, with nothing raised, when the text may not fit or holds a lone surrogate; the
// interpreter's own encoder then decides.
bool encode_utf8(PyObject* text, std::span<char> buffer, std::string_view& bytes);

}  // namespace radikon
