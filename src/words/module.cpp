// _radikon._words: the radikon command's word splitter. A word is a run of word characters
// (word_table.hpp); every function reads its text once, so no text can make it slow.
#include "common/critical_section.hpp"
#include "common/pyref.hpp"
#include "carry.hpp"
#include "heap.hpp"
#include "lower_each.hpp"
#include "scan.hpp"
#include "stem_lines.hpp"
#include "utf8.hpp"
#include "common/hash.hpp"

#include <cstdint>

namespace radikon::words {

namespace {

bool check_text(const char* function, PyObject* text)
{
    if (PyUnicode_Check(text)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s() argument must be str, not %.200s", function, Py_TYPE(text)->tp_name);
    return false;
}

// Appends text[start:end] to `list`. Returns 0, or -1 with an exception set.
int append_slice(PyObject* list, PyObject* text, Py_ssize_t start, Py_ssize_t end)
{
    PyRef slice = PyRef::steal(PyUnicode_Substring(text, start, end));
    return slice ? PyList_Append(list, slice.get()) : -1;
}

// The words of `text`; with `separators`, also what lies before, between and after them, as
// re.split with a group gives it: separators at the even indices, words at the odd ones.
template <typename Char>
PyObject* pieces(Characters<Char> characters, PyObject* text, bool separators)
{
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    Py_ssize_t start, end;
    for (Py_ssize_t position = 0;; position = end) {
        next_word(characters, position, start, end);
        if (separators && append_slice(list.get(), text, position, start) < 0) {
            return nullptr;
        }
        if (start == characters.length) {
            return list.release();
        }
        if (append_slice(list.get(), text, start, end) < 0) {
            return nullptr;
        }
    }
}

PyObject* find(PyObject*, PyObject* text)
{
    if (!check_text("find", text)) {
        return nullptr;
    }
    return with_characters(text, [&](auto characters) { return pieces(characters, text, false); });
}

PyObject* split(PyObject*, PyObject* text)
{
    if (!check_text("split", text)) {
        return nullptr;
    }
    return with_characters(text, [&](auto characters) { return pieces(characters, text, true); });
}

PyMethodDef functions[] = {
    {"find", find, METH_O, PyDoc_STR("find(text, /)\n--\n\nThe words of text, in order.")},
    {"split", split, METH_O,
     PyDoc_STR("split(text, /)\n--\n\nThe text in pieces: what lies between the words at the even indices "
               "(empty ones included), the words at the odd ones, as re.split with a group gives them.")},
    {"carry_start", carry_start_of, METH_VARARGS,
     PyDoc_STR("carry_start(data, known_start, known_end, /)\n--\n\nWhere the part of UTF-8 bytes that more "
               "bytes may go on with starts (the run of word characters that ends data, and a character cut "
               "short after it; len(data) when data ends otherwise), and where that character cut short "
               "starts (len(data) when there is none). data[known_start:known_end] is known to be the start "
               "of a run of word characters, so is not read again.")},
    {"lower_each", lower_each_of, METH_O,
     PyDoc_STR("lower_each(words, /)\n--\n\nThe words of a list lower-cased, each on its own, as if alone: "
               "str.lower of a whole text looks past a word's edge to choose a sigma's form.")},
    {"valid_utf8_length", valid_utf8_length, METH_O,
     PyDoc_STR("valid_utf8_length(data, /)\n--\n\nThe length of the longest start of data (bytes or another "
               "buffer) that is well-formed UTF-8 of whole characters, as the interpreter's decoder reads it: "
               "len(data) when all of it is.")},
    {"pad_heap", pad_heap, METH_O,
     PyDoc_STR("pad_heap(nbytes, /)\n--\n\nglibc's heap grows by nbytes more than it must, and keeps as "
               "much when it could shrink: for a program that allocates and frees megabytes in turn. "
               "Process-wide; nothing where the C library is another.")},
    {nullptr, nullptr, 0, nullptr},
};

int execute(PyObject* module)
{
    if (seed_hash_from("_radikon._words") < 0) {
        return -1;
    }
    PyRef stem_lines_type = PyRef::steal(PyType_FromModuleAndSpec(module, &stem_lines_spec, nullptr));
    if (!stem_lines_type || PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(stem_lines_type.get())) < 0) {
        return -1;
    }
    return PyModule_AddStringConstant(module, "UNIDATA_VERSION", word_table_unidata_version);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(execute)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    // Its functions share nothing but constants, and read a list only as a copy taken at once; a
    // StemLines lets one call in at a time.
    {Py_mod_gil, RADIKON_MOD_GIL},
    {0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_radikon._words",
    .m_doc = PyDoc_STR("The radikon command's word splitter: runs of word characters, found in one pass."),
    .m_size = 0,
    .m_methods = functions,
    .m_slots = slots,
};

}  // namespace

}  // namespace radikon::words

PyMODINIT_FUNC PyInit__words()
{
    return PyModuleDef_Init(&radikon::words::definition);
}
