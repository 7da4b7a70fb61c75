// The command's output for the texts of one input, a call each: each word's stem on a line of
// its own, or "word<TAB>stem" lines, as UTF-8. Each distinct word of a text is lower-cased (when
// asked) and stemmed once, by one call of the stemmer's stemWords, unless an earlier text had
// it: the lines of recent words are kept from call to call. The lines are put together without
// a Python object per word.
#pragma once

#include <Python.h>

namespace radikon::words {

// StemLines(stem_words, lower, pairs, max_words)(text) -> (bytes, number of words)
extern PyType_Spec stem_lines_spec;

}  // namespace radikon::words
