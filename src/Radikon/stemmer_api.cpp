/*
 * Lends libstemmer's functions to other extensions as a static table of pointers in a capsule; the
 * wrappers only cast the opaque handle.
 */
#include "stemmer_api.hpp"

#include "common/stemmer_api.hpp"

#include <libstemmer.h>

namespace radikon {

namespace {

// The borrower's opaque handle is the library's.
sb_stemmer* as_library(Stemmer* stemmer)
{
    return reinterpret_cast<sb_stemmer*>(stemmer);
}

Stemmer* create(const char* algorithm, const char* encoding)
{
    return reinterpret_cast<Stemmer*>(sb_stemmer_new(algorithm, encoding));
}

void destroy(Stemmer* stemmer)
{
    sb_stemmer_delete(as_library(stemmer));
}

const unsigned char* stem(Stemmer* stemmer, const unsigned char* word, int size)
{
    return sb_stemmer_stem(as_library(stemmer), word, size);
}

int length(Stemmer* stemmer)
{
    return sb_stemmer_length(as_library(stemmer));
}

const StemmerApi api = {sizeof(StemmerApi), create, destroy, stem, length};

}  // namespace

int add_stemmer_api(PyObject* module)
{
    // The table is static, so the capsule needs no destructor. PyModule_Add takes over the
    // reference even when it fails, and accepts null with an exception set, so the result goes in
    // unchecked.
    PyObject* capsule = PyCapsule_New(const_cast<StemmerApi*>(&api), stemmer_api_capsule, nullptr);
    return PyModule_Add(module, "_stemmer_api", capsule);
}

}  // namespace radikon
