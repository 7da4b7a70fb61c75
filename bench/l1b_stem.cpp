// The floor for any binding of libstemmer: loaded into the benchmark's own
// interpreter (ctypes.PyDLL, so the GIL is held) and handed the very list of
// word objects that Radikon stems. Each word is read in place through its
// UTF-8 form, stemmed, made a new str (or bytes) and appended to a new list:
// no call per word, no argument checks, no cache. A stem handed back as bytes
// is first checked to be UTF-8, by the module's own check, as every binding must
// (libstemmer can give ill-formed bytes for ill-formed input). Every binding pays
// at least this, so Radikon's cache-off figures are judged against it.
//
//   l1b_new(ALGORITHM)              a libstemmer handle (UTF-8), or null
//   l1b_stem_words(HANDLE, WORDS)   a new list of stems; WORDS is an exact
//                                   list of str or of bytes
//   l1b_delete(HANDLE)

#include <Python.h>

#include <libstemmer.h>

#include "utf8.hpp"

extern "C" {

sb_stemmer* l1b_new(const char* algorithm) {
    return sb_stemmer_new(algorithm, "UTF_8");
}

void l1b_delete(sb_stemmer* stemmer) {
    sb_stemmer_delete(stemmer);
}

PyObject* l1b_stem_words(sb_stemmer* stemmer, PyObject* words) {
    if (!PyList_CheckExact(words)) {
        PyErr_SetString(PyExc_TypeError, "l1b_stem_words takes a list");
        return nullptr;
    }
    PyObject* stems = PyList_New(0);
    if (stems == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(words); ++index) {
        PyObject* word = PyList_GET_ITEM(words, index);
        const bool text = PyUnicode_Check(word);
        const char* data;
        Py_ssize_t size;
        if (text) {
            data = PyUnicode_AsUTF8AndSize(word, &size);
            if (data == nullptr) {
                Py_DECREF(stems);
                return nullptr;
            }
        } else {
            data = PyBytes_AS_STRING(word);
            size = PyBytes_GET_SIZE(word);
        }
        const sb_symbol* stem = sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(data),
                                                static_cast<int>(size));
        if (stem == nullptr) {
            Py_DECREF(stems);
            return PyErr_NoMemory();
        }
        const char* bytes = reinterpret_cast<const char*>(stem);
        const int length = sb_stemmer_length(stemmer);
        PyObject* result = text ? PyUnicode_DecodeUTF8(bytes, length, nullptr)
                                : radikon::checked_utf8_bytes({bytes, static_cast<std::size_t>(length)});
        if (result == nullptr || PyList_Append(stems, result) < 0) {
            Py_XDECREF(result);
            Py_DECREF(stems);
            return nullptr;
        }
        Py_DECREF(result);
    }
    return stems;
}

}  // extern "C"
