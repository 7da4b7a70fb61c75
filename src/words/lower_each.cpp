#include "lower_each.hpp"

#include "common/pyref.hpp"

namespace radikon::words {

namespace {

// An exact str of ASCII characters: lower-cased here. Anything else goes to str.lower (which
// refuses what is no str).
bool is_plain_ascii(PyObject* word)
{
    return PyUnicode_CheckExact(word) && PyUnicode_IS_ASCII(word);
}

// An ASCII word lower-cased, as str.lower would, without its case tables.
PyObject* lower_ascii(PyObject* word)
{
    const Py_ssize_t length = PyUnicode_GET_LENGTH(word);
    const Py_UCS1* characters = PyUnicode_1BYTE_DATA(word);
    Py_ssize_t upper = 0;
    while (upper < length && !(characters[upper] >= 'A' && characters[upper] <= 'Z')) {
        ++upper;
    }
    if (upper == length) {
        return Py_NewRef(word);
    }
    PyObject* lowered = PyUnicode_New(length, 127);
    if (lowered == nullptr) {
        return nullptr;
    }
    Py_UCS1* out = PyUnicode_1BYTE_DATA(lowered);
    for (Py_ssize_t i = 0; i < length; ++i) {
        out[i] = lower_ascii_character(characters[i]);
    }
    return lowered;
}

// The other words lower-cased, each on its own: joined by line breaks, which no word holds and
// which str.lower does not look past (it looks past a word's edge to choose a sigma's form),
// lowered in one call and split again.
PyObject* lower_joined(PyObject* words)
{
    PyRef newline = PyRef::steal(PyUnicode_FromOrdinal('\n'));
    if (!newline) {
        return nullptr;
    }
    PyRef joined = PyRef::steal(PyUnicode_Join(newline.get(), words));
    if (!joined) {
        return nullptr;
    }
    PyRef lower = PyRef::steal(PyUnicode_InternFromString("lower"));
    if (!lower) {
        return nullptr;
    }
    PyRef lowered = PyRef::steal(PyObject_CallMethodNoArgs(joined.get(), lower.get()));
    if (!lowered) {
        return nullptr;
    }
    PyObject* split = PyUnicode_Split(lowered.get(), newline.get(), -1);
    if (split != nullptr && PyList_GET_SIZE(split) != PyList_GET_SIZE(words)) {
        Py_DECREF(split);
        PyErr_SetString(PyExc_ValueError, "lower_each() takes words: a word held a line break");
        return nullptr;
    }
    return split;
}

}  // namespace

int lower_each(PyObject* words)
{
    PyRef others = PyRef::steal(PyList_New(0));
    if (!others) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(words); ++i) {
        PyObject* word = PyList_GET_ITEM(words, i);
        if (!is_plain_ascii(word) && PyList_Append(others.get(), word) < 0) {
            return -1;
        }
    }
    PyRef lowered_others;
    if (PyList_GET_SIZE(others.get()) > 0) {
        lowered_others = PyRef::steal(lower_joined(others.get()));
        if (!lowered_others) {
            return -1;
        }
    }
    Py_ssize_t other = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(words); ++i) {
        PyObject* word = PyList_GET_ITEM(words, i);
        PyObject* lowered = is_plain_ascii(word) ? lower_ascii(word)
                                                     : Py_NewRef(PyList_GET_ITEM(lowered_others.get(), other++));
        if (lowered == nullptr) {
            return -1;
        }
        PyList_SET_ITEM(words, i, lowered);
        Py_DECREF(word);
    }
    return 0;
}

PyObject* lower_each_of(PyObject*, PyObject* words)
{
    if (!PyList_Check(words)) {
        PyErr_Format(PyExc_TypeError, "lower_each() argument must be list, not %.200s", Py_TYPE(words)->tp_name);
        return nullptr;
    }
    PyRef copy = PyRef::steal(PyList_GetSlice(words, 0, PY_SSIZE_T_MAX));
    if (!copy || lower_each(copy.get()) < 0) {
        return nullptr;
    }
    return copy.release();
}

}  // namespace radikon::words
