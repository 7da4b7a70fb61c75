// Stemming a column: its rows cut into blocks, which the threads take in turn, each thread with
// its own libstemmer handle and its own table of the distinct words it has met, and a table of
// their stems that the threads share, so that a word is stemmed about once. A block's output
// is copied to its place in the result as soon as the blocks before it are done, so the result
// is the same on any number of threads.
#pragma once

#include "column.hpp"
#include "common/stemmer_api.hpp"
#include "output.hpp"

#include <Python.h>

namespace radikon::columns {

struct Settings {
    const StemmerApi* api;
    const char* algorithm;  // a name the library knows
    bool lower;
    bool stems;  // each row's stems as a list, else the text with its words stemmed
    int threads;
};

// The column stemmed, with the interpreter let go meanwhile; `stemmer` is a handle of the
// algorithm for the calling thread, which this takes over. Returns the output, or null with an
// exception set.
Output* stem_column(const Column& column, const Settings& settings, Stemmer* stemmer);

}  // namespace radikon::columns
