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

// The length is read again before every step: an overriding stemWord may grow or shrink the list.
#ifdef Py_GIL_DISABLED
// Without the GIL any other thread may change the list at any moment, so every element is
// taken with a reference of its own, and an element gone by the time it is fetched ends the
// walk as the end of the list does.
int stem_list(PyObject* self, PyObject* words, PyObject* stems)
{
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(words); ++index) {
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
#else
int stem_list(PyObject* self, PyObject* words, PyObject* stems)
{
    const bool exact_stemmer = Py_IS_TYPE(self, &stemmer_type);
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(words); ++index) {
        PyObject* word = PyList_GET_ITEM(words, index);
        // No Python code runs while an exact Radikon stems an exact str or bytes word, and the
        // GIL keeps other threads out, so nothing can take the word out of the list meanwhile:
        // only other words need a reference of their own.
        const bool plain_word = PyUnicode_CheckExact(word) || PyBytes_CheckExact(word);
        const PyRef held = exact_stemmer && plain_word ? PyRef() : PyRef::borrow(word);
        if (append_stem(self, word, stems) < 0) {
            return -1;
        }
        assert(held || (index < PyList_GET_SIZE(words) && PyList_GET_ITEM(words, index) == word));
    }
    return 0;
}
#endif

int stem_tuple(PyObject* self, PyObject* words, PyObject* stems)
{
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(words); ++index) {
        if (append_stem(self, PyTuple_GET_ITEM(words, index), stems) < 0) {
            return -1;
        }
    }
    return 0;
}

int stem_iterable(PyObject* self, PyObject* words, PyObject* stems)
{
    PyRef iterator = PyRef::steal(PyObject_GetIter(words));
    if (!iterator) {
        return -1;
    }
    for (PyRef word; (word = PyRef::steal(PyIter_Next(iterator.get())));) {
        if (append_stem(self, word.get(), stems) < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

PyObject* stem_words_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames)
{
    BoundArguments bound;
    if (bind_vector(stem_words_signature, args, nargsf, kwnames, bound) < 0) {
        return nullptr;
    }
    PyRef stems = PyRef::steal(PyList_New(0));
    if (!stems) {
        return nullptr;
    }
    // An exact Radikon stems every word itself, under one hold of its lock for the whole walk; a
    // subclass's stemWord is called as a method, and the built-in one locks the instance itself.
    const CriticalSection guard(Py_IS_TYPE(self, &stemmer_type) ? self : nullptr);
    PyObject* words = bound[0];
    const int status = PyList_CheckExact(words)    ? stem_list(self, words, stems.get())
                       : PyTuple_CheckExact(words) ? stem_tuple(self, words, stems.get())
                                                   : stem_iterable(self, words, stems.get());
    return status < 0 ? nullptr : stems.release();
}

}  // namespace radikon
