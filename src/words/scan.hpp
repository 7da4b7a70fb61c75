// Finding words in a str, in the string's own storage (one, two or four bytes a character),
// one pass, each character looked at once: the cost is linear in the text whatever it holds.
#pragma once

#include "common/word_table.hpp"

#include <Python.h>

namespace radikon::words {

// The characters of a ready str, in the width it stores them in.
template <typename Char>
struct Characters {
    const Char* data;
    Py_ssize_t length;
};

// Calls visit(characters) with the text's characters typed by their width, and returns what it
// returns.
template <typename Visit>
auto with_characters(PyObject* text, Visit&& visit)
{
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return visit(Characters<Py_UCS1>{static_cast<const Py_UCS1*>(data), length});
    case PyUnicode_2BYTE_KIND:
        return visit(Characters<Py_UCS2>{static_cast<const Py_UCS2*>(data), length});
    default:
        return visit(Characters<Py_UCS4>{static_cast<const Py_UCS4*>(data), length});
    }
}

// Where the next word at or after `position` starts and ends; start == length when none is left.
template <typename Char>
[[gnu::always_inline]] inline void next_word(Characters<Char> text, Py_ssize_t position, Py_ssize_t& start, Py_ssize_t& end)
{
    while (position < text.length && !is_word_character(text.data[position])) {
        ++position;
    }
    start = position;
    while (position < text.length && is_word_character(text.data[position])) {
        ++position;
    }
    end = position;
}

}  // namespace radikon::words
