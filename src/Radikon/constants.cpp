/*
 * Fills one global struct of Python strings from a table whose rows pair a struct member with its
 * C text and an interning flag. A single loop walks the table and stores each new reference
 * through the member pointer. Code that reads the slots has to run after that loop, since they
 * start out null.
 */
#include "constants.hpp"

#include <iterator>

#ifndef RADIKON_VERSION
#error "RADIKON_VERSION, the package version from pyproject.toml, comes from the build"
#endif

namespace radikon {

TextConstants texts;

namespace {

struct TextDefinition {
    PyObject* TextConstants::* field;
    const char* text;
    bool interned;
};

constexpr TextDefinition definitions[] = {
    {&TextConstants::version, RADIKON_VERSION, false},
    {&TextConstants::docformat, "restructuredtext en", false},
    {&TextConstants::module_name, "Radikon", true},
    {&TextConstants::algorithm_not_found, "Stemming algorithm '%s' not found", false},
    {&TextConstants::ascii, "ascii", true},
    {&TextConstants::utf_8, "utf-8", true},
    {&TextConstants::encode, "encode", true},
    {&TextConstants::decode, "decode", true},
    {&TextConstants::stem_word, "stemWord", true},
    {&TextConstants::purge_cache, "_Radikon__purgeCache", true},
    {&TextConstants::aliases, "aliases", true},
    {&TextConstants::algorithm, "algorithm", true},
    {&TextConstants::max_cache_size, "maxCacheSize", true},
    {&TextConstants::word, "word", true},
    {&TextConstants::words, "words", true},
    {&TextConstants::state, "state", true},
};
// 16 rows match 16 pointers; a field added without a row stops the build.
static_assert(std::size(definitions) * sizeof(PyObject*) == sizeof(TextConstants),
              "every text constant needs a definition");

}  // namespace

int create_text_constants()
{
    for (const TextDefinition& definition : definitions) {
        PyObject*& slot = texts.*definition.field;
        // Filled slots survive a repeated call, so no reference leaks and pointers already in use
        // stay valid.
        if (slot != nullptr) {
            continue;
        }
        slot = definition.interned ? PyUnicode_InternFromString(definition.text)
                                   : PyUnicode_FromString(definition.text);
        if (slot == nullptr) {
            return -1;
        }
    }
    return 0;
}

}  // namespace radikon
