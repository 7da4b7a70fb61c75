// Python strings that the module creates once at start-up and keeps until the process ends.
#pragma once

#include <Python.h>

namespace radikon {

struct TextConstants {
    // Values handed out to Python code.
    PyObject* version;
    PyObject* docformat;
    PyObject* module_name;
    PyObject* algorithm_not_found;  // a %-format applied to the algorithm argument

    // Codec names.
    PyObject* ascii;
    PyObject* utf_8;

    // Attribute and method names, interned.
    PyObject* encode;
    PyObject* decode;
    PyObject* stem_word;
    PyObject* purge_cache;

    // Keyword parameter names, interned: literal keywords in Python source are the same objects.
    PyObject* aliases;
    PyObject* algorithm;
    PyObject* max_cache_size;
    PyObject* word;
    PyObject* words;
    PyObject* state;
};

extern TextConstants texts;

// Creates the constants that do not exist yet (a failed import keeps those made so far).
// Returns 0, or -1 with an exception set.
int create_text_constants();

}  // namespace radikon
