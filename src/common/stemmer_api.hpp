// The libstemmer functions that the Radikon extension lends to the other extensions of the
// package, in a capsule (the way the datetime module shares its C API): a column stemmed
// through them stems with the very library, and the very build, that Radikon.Radikon stems
// with, compiled in once. The other extensions include no libstemmer header of their own.
#pragma once

namespace radikon {

// The capsule's name, which is also where PyCapsule_Import finds it: Radikon._stemmer_api.
inline constexpr char stemmer_api_capsule[] = "Radikon._stemmer_api";

// What the library's types are to a borrower: an opaque handle, and UTF-8 bytes.
struct Stemmer;

struct StemmerApi {
    // Grows only by fields added at the end; a borrower checks that the size covers what it reads.
    unsigned size;
    Stemmer* (*create)(const char* algorithm, const char* encoding);  // sb_stemmer_new
    void (*destroy)(Stemmer* stemmer);                                // sb_stemmer_delete
    // sb_stemmer_stem: the stem, in the handle's buffer until its next call; null when out of memory.
    const unsigned char* (*stem)(Stemmer* stemmer, const unsigned char* word, int size);
    int (*length)(Stemmer* stemmer);  // sb_stemmer_length: the size of that stem
};

}  // namespace radikon
