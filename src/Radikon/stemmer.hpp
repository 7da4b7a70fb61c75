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
#ifdef Py_GIL_DISABLED
    // Handles lent to stemWords walks with the cache off, which then stem outside the
    // instance's lock (stemmer_batch.cpp); a GIL build stems one walk at a time anyway.
    PyObject* algorithm;       // the name __init__ last found, as bytes; null until then
    std::uint64_t generation;  // advances with every __init__, which drops the spares
    int spare_count;
    sb_stemmer* spares[8];
#endif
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

#ifndef Py_GIL_DISABLED
// Stems words[0:count] into stems[0:count] for as long as they are exact str or bytes, which
// run no Python code on an exact Radikon; returns how many it stemmed, or -1 with an exception
// set. The batch walk's first part, kept beside stem_one_word, whose hot path it inlines.
Py_ssize_t stem_leading_plain_words(StemmerObject* self, PyObject* const* words, Py_ssize_t count,
                                    PyObject** stems);
#else
// stem_one_word with the cache off, on `handle`, which no other thread uses meanwhile.
PyObject* stem_uncached_word(sb_stemmer* handle, PyObject* word);

// Deletes the spare handles; called with the instance's lock held, or as it is freed.
void release_spares(StemmerObject* self);
#endif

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
