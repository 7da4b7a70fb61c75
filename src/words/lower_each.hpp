// Words lower-cased each on its own, in few calls: str.lower makes a capital sigma final or not
// by what surrounds it, and looks past apostrophes and full stops to decide, across a word's
// edge. ASCII words are lower-cased here; the others are joined by line breaks, which no word
// holds and which str.lower does not look past, lowered in one call and split again.
#pragma once

#include <Python.h>

namespace radikon::words {

// An ASCII character lower-cased, as str.lower would.
inline Py_UCS1 lower_ascii_character(Py_UCS1 character)
{
    return character >= 'A' && character <= 'Z' ? character | 0x20 : character;
}

// Lower-cases every word of the list (of str) in place. Returns 0, or -1 with an exception set.
int lower_each(PyObject* words);

// lower_each(words) -> a new list of the words lower-cased
PyObject* lower_each_of(PyObject* module, PyObject* words);

}  // namespace radikon::words
