#include "stem_lines.hpp"

#include "../Radikon/pyref.hpp"
#include "growing_array.hpp"
#include "lower_each.hpp"
#include "scan.hpp"
#include "short_bytes.hpp"
#include "word_set.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace radikon::words {

namespace {

// The UTF-8 of every item of a list of str. Returns 0, or -1 with an exception set.
int utf8_of_items(PyObject* list, GrowingArray<std::string_view>& utf8)
{
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Py_ssize_t size;
        const char* bytes = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(list, i), &size);
        if (bytes == nullptr || utf8.append({bytes, static_cast<std::size_t>(size)}) < 0) {
            return -1;
        }
    }
    return 0;
}

// Adds `count` times `size` to `total`. Returns 0, or -1 with MemoryError set when the sum is
// too large.
int add_size(Py_ssize_t& total, Py_ssize_t count, std::size_t size)
{
    if (size != 0 && static_cast<std::size_t>(count) > static_cast<std::size_t>(PY_SSIZE_T_MAX - total) / size) {
        PyErr_NoMemory();
        return -1;
    }
    total += count * static_cast<Py_ssize_t>(size);
    return 0;
}

// Counts one more appearance of the distinct word `number`.
int count_word(GrowingArray<Py_ssize_t>& counts, Py_ssize_t number)
{
    if (number < counts.size()) {
        ++counts[number];
        return 0;
    }
    return counts.append(1);
}

unsigned char* put(unsigned char* out, std::string_view bytes, unsigned char end)
{
    copy_bytes(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    out += bytes.size();
    *out = end;
    return out + 1;
}

// Where one distinct word's line lies in the buffer of them all.
struct Line {
    Py_ssize_t offset;
    Py_ssize_t size;
};

struct FreeMemory {
    void operator()(unsigned char* memory) const { PyMem_Free(memory); }
};

// A distinct word as a str. An ASCII word (nearly every word of most text) is made here and,
// when asked, lower-cased on the way, which leaves lower_each nothing to do in it; any other is
// a substring of the text.
template <typename Char>
PyObject* word_object(Characters<Char> characters, PyObject* text, Span word, bool lower)
{
    const Char* first = characters.data + word.start;
    Char bits = 0;
    for (Py_ssize_t i = 0; i < word.length; ++i) {
        bits |= first[i];
    }
    if (bits >= 128) {
        return PyUnicode_Substring(text, word.start, word.start + word.length);
    }
    PyObject* item = PyUnicode_New(word.length, 127);
    if (item == nullptr) {
        return nullptr;
    }
    Py_UCS1* out = PyUnicode_1BYTE_DATA(item);
    for (Py_ssize_t i = 0; i < word.length; ++i) {
        const auto character = static_cast<Py_UCS1>(first[i]);
        out[i] = lower ? lower_ascii_character(character) : character;
    }
    return item;
}

template <typename Char>
PyObject* stem_lines_of(Characters<Char> characters, PyObject* text, PyObject* stem_words, bool lower,
                        bool pairs)
{
    WordSet<Char> distinct(characters);
    // Per word of the text, its number in `distinct`; running text has a word in about every
    // six characters.
    GrowingArray<std::uint32_t> numbers(characters.length / 4);
    GrowingArray<Py_ssize_t> counts;  // per distinct word, how often the text has it
    Py_ssize_t start, end;
    for (Py_ssize_t position = 0;; position = end) {
        next_word(characters, position, start, end);
        if (start == characters.length) {
            break;
        }
        const Py_ssize_t number = distinct.add({start, end - start});
        if (number < 0 || numbers.append(static_cast<std::uint32_t>(number)) < 0
            || count_word(counts, number) < 0) {
            return nullptr;
        }
    }
    PyRef words = PyRef::steal(PyList_New(distinct.size()));
    if (!words) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < distinct.size(); ++i) {
        PyObject* item = word_object(characters, text, distinct.first(i), lower);
        if (item == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(words.get(), i, item);
    }
    if (lower && lower_each(words.get()) < 0) {
        return nullptr;
    }
    PyRef returned = PyRef::steal(PyObject_CallOneArg(stem_words, words.get()));
    if (!returned) {
        return nullptr;
    }
    if (!PyList_CheckExact(returned.get())) {
        PyErr_SetString(PyExc_TypeError, "stem_words must return a list with a stem per word");
        return nullptr;
    }
    // Both lists are copied, each at once (under its own lock on a free-threaded build): stem_words
    // may keep either and change it, from this thread or another, and the UTF-8 read from their
    // items below must stay valid and in step with `distinct` whatever it does.
    PyRef stems = PyRef::steal(PyList_GetSlice(returned.get(), 0, PY_SSIZE_T_MAX));
    if (!stems) {
        return nullptr;
    }
    if (PyList_GET_SIZE(stems.get()) != distinct.size()) {
        PyErr_SetString(PyExc_TypeError, "stem_words must return a list with a stem per word");
        return nullptr;
    }
    if (pairs) {
        words = PyRef::steal(PyList_GetSlice(words.get(), 0, PY_SSIZE_T_MAX));
        if (!words) {
            return nullptr;
        }
        if (PyList_GET_SIZE(words.get()) != distinct.size()) {
            PyErr_SetString(PyExc_RuntimeError, "stem_words changed the list of words it was given");
            return nullptr;
        }
    }
    GrowingArray<std::string_view> stem_utf8, word_utf8;
    if (utf8_of_items(stems.get(), stem_utf8) < 0 || (pairs && utf8_of_items(words.get(), word_utf8) < 0)) {
        return nullptr;
    }
    // Each distinct word's line is written once; the text's lines are copies of them.
    GrowingArray<Line> lines;
    Py_ssize_t lines_size = 0, total = 0;
    for (Py_ssize_t i = 0; i < distinct.size(); ++i) {
        const std::size_t size = stem_utf8[i].size() + 1 + (pairs ? word_utf8[i].size() + 1 : 0);
        if (lines.append({lines_size, static_cast<Py_ssize_t>(size)}) < 0 || add_size(lines_size, 1, size) < 0
            || add_size(total, counts[i], size) < 0) {
            return nullptr;
        }
    }
    std::unique_ptr<unsigned char, FreeMemory> line_bytes(
        static_cast<unsigned char*>(PyMem_Malloc(static_cast<std::size_t>(lines_size))));
    if (!line_bytes && lines_size > 0) {
        PyErr_NoMemory();
        return nullptr;
    }
    unsigned char* line = line_bytes.get();
    for (Py_ssize_t i = 0; i < distinct.size(); ++i) {
        if (pairs) {
            line = put(line, word_utf8[i], '\t');
        }
        line = put(line, stem_utf8[i], '\n');
    }
    PyRef output = PyRef::steal(PyBytes_FromStringAndSize(nullptr, total));
    if (!output) {
        return nullptr;
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(output.get()));
    for (Py_ssize_t i = 0; i < numbers.size(); ++i) {
        const Line& copy = lines[numbers[i]];
        copy_bytes(out, line_bytes.get() + copy.offset, static_cast<std::size_t>(copy.size));
        out += copy.size;
    }
    return Py_BuildValue("(On)", output.get(), numbers.size());
}

}  // namespace

PyObject* stem_lines(PyObject*, PyObject* const* args, Py_ssize_t nargs)
{
    if (nargs != 4) {
        PyErr_Format(PyExc_TypeError, "stem_lines() takes 4 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject* text = args[0];
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "stem_lines() argument 1 must be str, not %.200s", Py_TYPE(text)->tp_name);
        return nullptr;
    }
    if (PyUnicode_GET_LENGTH(text) > WordSet<Py_UCS1>::max_length) {
        PyErr_SetString(PyExc_OverflowError, "stem_lines() takes a text of at most 2**32 - 1 characters");
        return nullptr;
    }
    const int lower = PyObject_IsTrue(args[2]);
    const int pairs = lower < 0 ? -1 : PyObject_IsTrue(args[3]);
    if (pairs < 0) {
        return nullptr;
    }
    return with_characters(text, [&](auto characters) {
        return stem_lines_of(characters, text, args[1], lower != 0, pairs != 0);
    });
}

}  // namespace radikon::words
