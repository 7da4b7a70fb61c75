// The Radikon type: one libstemmer handle per instance, with a cache of recent stems.
#pragma once

#include <Python.h>

#include "stem_cache.hpp"

#include <libstemmer.h>

#include <cstdint>

namespace radikon {

struct StemmerObject {
    PyObject_HEAD
    sb_stemmer* cobj;    // null until __init__ succeeds in the library
    StemCache cache;     // constructed by tp_new, destroyed by tp_dealloc
    std::int64_t clock;  // advances by one on every cache hit and every insertion
    int cache_limit;     // caching is on while this is above 0
};

extern PyTypeObject stemmer_type;

inline StemmerObject* as_stemmer(PyObject* object)
{
    return reinterpret_cast<StemmerObject*>(object);
}

// Readies the type and adds it to `module`. Returns 0, or -1 with an exception set.
int add_stemmer_type(PyObject* module);

// stemWord for one already-bound word: a str, or a byte string holding UTF-8.
PyObject* stem_one_word(StemmerObject* self, PyObject* word);

// Methods and the property implemented beside the cache and the batch walk.
PyObject* stem_word_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames);
PyObject* purge_cache_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames);
PyObject* stem_words_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames);
PyObject* get_max_cache_size(PyObject* self, void* closure);
int set_max_cache_size(PyObject* self, PyObject* value, void* closure);

extern const char stem_word_doc[];
extern const char stem_words_doc[];
extern const char max_cache_size_doc[];

}  // namespace radikon
