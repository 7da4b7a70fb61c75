// Words lower-cased as str.lower lower-cases a word alone, without the interpreter: from the
// table that the build writes with the interpreter's own str.lower (lower_characters.py).
#pragma once

#include "common/growing_array.hpp"
#include "common/memory.hpp"

#include <string_view>

namespace radikon::columns {

// `word` (well-formed UTF-8, as every word is) lower-cased: `word` itself when lower-casing
// leaves it as it is, else its form written into `scratch`. Empty with `failed` set when out
// of memory.
std::string_view lower_word(std::string_view word, GrowingArray<unsigned char, RawMemory>& scratch, bool& failed);

}  // namespace radikon::columns
