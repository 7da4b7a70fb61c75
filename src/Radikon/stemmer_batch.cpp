// stemWords: stemWord once per element of any iterable, collected into a new list.
#include "binder.hpp"
#include "constants.hpp"
#include "critical_section.hpp"
#include "pyref.hpp"
#include "stemmer.hpp"

#include <cassert>

namespace radikon {

const char stem_words_doc[] =
    "stemWords($self, /, words)\n--\n\n"
    "Stem a list of words.\n"
    "\n"
    "        This takes a single argument, ``words``, which must be a sequence,\n"
    "        iterator, generator or similar.\n"
    "\n"
    "        The entries in ``words`` should either be UTF-8 encoded strings, or a\n"
    "        unicode objects.\n"
    "\n"
    "        The result is a list of the stemmed forms of the words.  If the\n"
    "        word supplied was a unicode object, the stemmed form will be a\n"
    "        unicode object: if the word supplied was a string, the stemmed form\n"
    "        will be a UTF-8 encoded string.\n"
    "\n"
    "        ";

namespace {

constexpr PyObject** stem_words_parameters[] = {&texts.words};
constexpr Signature stem_words_signature{"stemWords", stem_words_parameters, 1};

// stemWord as the instance's attribute lookup finds it. An exact Radikon has no instance dict
// and an immutable class, so that is always the built-in method; subclasses may override it.
int append_stem(PyObject* self, PyObject* word, PyObject* stems)
{
    PyRef stem = PyRef::steal(Py_IS_TYPE(self, &stemmer_type)
                                  ? stem_one_word(as_stemmer(self), word)
                                  : PyObject_CallMethodOneArg(self, texts.stem_word, word));
    return stem ? PyList_Append(stems, stem.get()) : -1;
}

// Appends the stems of words[start:], reading the length again before every step: an overriding
// stemWord may grow or shrink the list.
#ifdef Py_GIL_DISABLED
// Without the GIL any other thread may change the list at any moment, so every element is
// taken with a reference of its own, and an element gone by the time it is fetched ends the
// walk as the end of the list does.
int append_list_stems(PyObject* self, PyObject* words, Py_ssize_t start, PyObject* stems)
{
    for (Py_ssize_t index = start; index < PyList_GET_SIZE(words); ++index) {
        PyRef word = PyRef::steal(PyList_GetItemRef(words, index));
        if (!word) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) {
                return -1;
            }
            PyErr_Clear();
            return 0;
        }
        if (append_stem(self, word.get(), stems) < 0) {
            return -1;
        }
    }
    return 0;
}

// Without the GIL another thread could find a result with empty places through the collector,
// or change the list under the walk, so every stem is appended.
Py_ssize_t presized_length(PyObject*, Py_ssize_t)
{
    return 0;
}

Py_ssize_t stem_plain_words(PyObject*, PyObject*, PyObject*)
{
    return 0;
}
#else
// Stemming a word may run Python code that takes it out of the list, so it is held meanwhile.
int append_list_stems(PyObject* self, PyObject* words, Py_ssize_t start, PyObject* stems)
{
    for (Py_ssize_t index = start; index < PyList_GET_SIZE(words); ++index) {
        const PyRef word = PyRef::borrow(PyList_GET_ITEM(words, index));
        if (append_stem(self, word.get(), stems) < 0) {
            return -1;
        }
    }
    return 0;
}

// An exact Radikon's result starts at the length of the sequence, so that the stems of its
// plain words go straight into their places.
Py_ssize_t presized_length(PyObject* self, Py_ssize_t length)
{
    return Py_IS_TYPE(self, &stemmer_type) ? length : 0;
}

// Puts the stems of the leading exact str and bytes words of `words` (an exact list or tuple)
// into the empty places of `stems`, which the caller made at presized_length(); returns how
// many it put, or -1 with an exception set (the caller then drops the result: a list frees
// only the places it holds). No Python code runs while an exact Radikon stems such a word, and
// the GIL keeps other threads out, so neither the sequence nor its items can change meanwhile,
// and nothing can see the places still empty. The result is trimmed to the places filled
// before anything else may run.
Py_ssize_t stem_plain_words(PyObject* self, PyObject* words, PyObject* stems)
{
    const Py_ssize_t length = PyList_GET_SIZE(stems);
    PyObject* const* items = PySequence_Fast_ITEMS(words);
    Py_ssize_t filled = 0;
    for (; filled < length; ++filled) {
        PyObject* word = items[filled];
        if (!PyUnicode_CheckExact(word) && !PyBytes_CheckExact(word)) {
            break;
        }
        PyObject* stem = stem_one_word(as_stemmer(self), word);
        if (stem == nullptr) {
            return -1;
        }
        PyList_SET_ITEM(stems, filled, stem);
    }
    assert(PySequence_Fast_ITEMS(words) == items && PySequence_Fast_GET_SIZE(words) >= length);
    Py_SET_SIZE(stems, filled);
    return filled;
}
#endif

PyObject* stem_list(PyObject* self, PyObject* words)
{
    PyRef stems = PyRef::steal(PyList_New(presized_length(self, PyList_GET_SIZE(words))));
    if (!stems) {
        return nullptr;
    }
    const Py_ssize_t filled = stem_plain_words(self, words, stems.get());
    if (filled < 0 || append_list_stems(self, words, filled, stems.get()) < 0) {
        return nullptr;
    }
    return stems.release();
}

// The tuple holds its items for the whole walk.
PyObject* stem_tuple(PyObject* self, PyObject* words)
{
    PyRef stems = PyRef::steal(PyList_New(presized_length(self, PyTuple_GET_SIZE(words))));
    if (!stems) {
        return nullptr;
    }
    const Py_ssize_t filled = stem_plain_words(self, words, stems.get());
    if (filled < 0) {
        return nullptr;
    }
    for (Py_ssize_t index = filled; index < PyTuple_GET_SIZE(words); ++index) {
        if (append_stem(self, PyTuple_GET_ITEM(words, index), stems.get()) < 0) {
            return nullptr;
        }
    }
    return stems.release();
}

PyObject* stem_iterable(PyObject* self, PyObject* words)
{
    PyRef stems = PyRef::steal(PyList_New(0));
    PyRef iterator = PyRef::steal(stems ? PyObject_GetIter(words) : nullptr);
    if (!iterator) {
        return nullptr;
    }
    for (PyRef word; (word = PyRef::steal(PyIter_Next(iterator.get())));) {
        if (append_stem(self, word.get(), stems.get()) < 0) {
            return nullptr;
        }
    }
    return PyErr_Occurred() ? nullptr : stems.release();
}

}  // namespace

PyObject* stem_words_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames)
{
    BoundArguments bound;
    if (bind_vector(stem_words_signature, args, nargsf, kwnames, bound) < 0) {
        return nullptr;
    }
    // An exact Radikon stems every word itself, under one hold of its lock for the whole walk; a
    // subclass's stemWord is called as a method, and the built-in one locks the instance itself.
    const CriticalSection guard(Py_IS_TYPE(self, &stemmer_type) ? self : nullptr);
    PyObject* words = bound[0];
    return PyList_CheckExact(words)    ? stem_list(self, words)
           : PyTuple_CheckExact(words) ? stem_tuple(self, words)
                                       : stem_iterable(self, words);
}

}  // namespace radikon
