#include "stem_lines.hpp"

#include "common/hash.hpp"
#include "common/pyref.hpp"
#include "common/growing_array.hpp"
#include "known_lines.hpp"
#include "lower_each.hpp"
#include "utf8.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <new>
#include <string_view>

namespace radikon::words {

namespace {

struct StemLinesObject {
    PyObject_HEAD
    PyObject* stem_words;
    Py_ssize_t max_words;
    bool lower;
    bool pairs;
    // One call at a time, as a call reads and changes the lines it keeps: other threads wait
    // for their turn on `lock`. stem_words calling this object again would wait for itself, so
    // such a call is refused; `owner` tells it apart.
    PyMutex lock;
    std::atomic<unsigned long> owner;  // the thread in a call, or 0
    KnownLines known;
};

StemLinesObject* as_stem_lines(PyObject* object)
{
    return reinterpret_cast<StemLinesObject*>(object);
}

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

// Adds `size` to `total`. Returns 0, or -1 with MemoryError set when the sum is too large.
int add_size(Py_ssize_t& total, std::size_t size)
{
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX - total)) {
        PyErr_NoMemory();
        return -1;
    }
    total += static_cast<Py_ssize_t>(size);
    return 0;
}

// A word as a str, from its UTF-8. An ASCII word (nearly every word of most text) is made here
// and, when asked, lower-cased on the way, which leaves lower_each nothing to do in it; any
// other is decoded, which cannot fail but for memory: a word is well-formed UTF-8.
PyObject* word_object(std::string_view word, bool lower)
{
    const auto* first = reinterpret_cast<const unsigned char*>(word.data());
    const auto length = static_cast<Py_ssize_t>(word.size());
    unsigned char bits = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        bits |= first[i];
    }
    if (bits >= 128) {
        return PyUnicode_DecodeUTF8(word.data(), length, nullptr);
    }
    PyObject* item = PyUnicode_New(length, 127);
    if (item == nullptr) {
        return nullptr;
    }
    Py_UCS1* out = PyUnicode_1BYTE_DATA(item);
    for (Py_ssize_t i = 0; i < length; ++i) {
        out[i] = lower ? lower_ascii_character(first[i]) : first[i];
    }
    return item;
}

constexpr char wrong_stems[] = "stem_words must return a list with a stem per word";

// Stems the words `unknown`, which `known` has just added with no line, with one call of
// stem_words, and gives them their lines. Returns 0, or -1 with an exception set; `known` may
// then hold records with no line, which the caller drops.
int add_lines(StemLinesObject* self, const GrowingArray<KnownLines::Place>& unknown)
{
    KnownLines& known = self->known;
    PyRef words = PyRef::steal(PyList_New(unknown.size()));
    if (!words) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < unknown.size(); ++i) {
        PyObject* item = word_object(known.key(unknown[i]), self->lower);
        if (item == nullptr) {
            return -1;
        }
        PyList_SET_ITEM(words.get(), i, item);
    }
    if (self->lower && lower_each(words.get()) < 0) {
        return -1;
    }
    // The words of the pairs are taken before stem_words runs: it may change the list it is
    // given, and its output and the lines kept must not follow.
    PyRef given;
    if (self->pairs) {
        given = PyRef::steal(PyList_GetSlice(words.get(), 0, PY_SSIZE_T_MAX));
        if (!given) {
            return -1;
        }
    }
    PyRef stem_words = PyRef::borrow(self->stem_words);
    PyRef returned = PyRef::steal(PyObject_CallOneArg(stem_words.get(), words.get()));
    if (!returned) {
        return -1;
    }
    if (!PyList_CheckExact(returned.get())) {
        PyErr_SetString(PyExc_TypeError, wrong_stems);
        return -1;
    }
    // The stems are copied at once (under the list's lock on a free-threaded build): stem_words
    // may keep the list and change it, from this thread or another, and the UTF-8 read from its
    // items below must stay valid and in step with `unknown` whatever it does.
    PyRef stems = PyRef::steal(PyList_GetSlice(returned.get(), 0, PY_SSIZE_T_MAX));
    if (!stems) {
        return -1;
    }
    if (PyList_GET_SIZE(stems.get()) != unknown.size()) {
        PyErr_SetString(PyExc_TypeError, wrong_stems);
        return -1;
    }
    GrowingArray<std::string_view> stem_utf8, word_utf8;
    if (utf8_of_items(stems.get(), stem_utf8) < 0 || (self->pairs && utf8_of_items(given.get(), word_utf8) < 0)) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < unknown.size(); ++i) {
        if (known.set_line(unknown[i], self->pairs ? word_utf8[i] : std::string_view(), self->pairs ? '\t' : '\0',
                           stem_utf8[i])
            < 0) {
            return -1;
        }
    }
    return 0;
}

// The lines of the words of `text`, each its record's place in `numbers`; the words `known`
// had no line for are stemmed first. Returns the size of the lines together, or -1 with an
// exception set.
Py_ssize_t find_lines(StemLinesObject* self, Utf8 text, GrowingArray<KnownLines::Place>& numbers)
{
    KnownLines& known = self->known;
    GrowingArray<KnownLines::Place> unknown;  // the words first met in this text
    Py_ssize_t start, end;
    for (Py_ssize_t position = 0;; position = end) {
        next_word(text, position, start, end);
        if (start == text.length) {
            break;
        }
        const std::string_view word(reinterpret_cast<const char*>(text.data + start), static_cast<std::size_t>(end - start));
        KnownLines::Place place;
        bool added;
        if (known.find_or_add(word, hash_bytes(text.data + start, word.size()), place, added) < 0
            || numbers.append(place) < 0 || (added && unknown.append(place) < 0)) {
            return -1;
        }
    }
    if (unknown.size() > 0 && add_lines(self, unknown) < 0) {
        return -1;
    }
    Py_ssize_t total = 0;
    for (Py_ssize_t i = 0; i < numbers.size(); ++i) {
        if (add_size(total, known.line(numbers[i]).size()) < 0) {
            return -1;
        }
    }
    return total;
}

PyObject* stem_lines_of(StemLinesObject* self, Utf8 text)
{
    // The kept words are dropped, before this text's are looked up, once they reach max_words or
    // their bytes a generous 64 a word; so they hold at most max_words words and one text's.
    KnownLines& known = self->known;
    if (known.size() >= self->max_words || known.bytes() / 64 >= self->max_words) {
        known.clear();
    }
    // Per word of the text, its record; running text has a word in about every six bytes.
    GrowingArray<KnownLines::Place> numbers(text.length / 4);
    const Py_ssize_t total = find_lines(self, text, numbers);
    if (total < 0) {
        // Words added but not stemmed would have no line.
        known.clear();
        return nullptr;
    }
    PyRef output = PyRef::steal(PyBytes_FromStringAndSize(nullptr, total));
    if (!output) {
        return nullptr;
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(output.get()));
    for (Py_ssize_t i = 0; i < numbers.size(); ++i) {
        const std::string_view line = known.line(numbers[i]);
        copy_bytes(out, reinterpret_cast<const unsigned char*>(line.data()), line.size());
        out += line.size();
    }
    return Py_BuildValue("(On)", output.get(), numbers.size());
}

// PyArg_ParseTuple for the type's calls, whose arguments are all positional-only. Returns the
// parser's result: true, or false with an exception set.
bool parse_positional(PyObject* args, PyObject* kwargs, const char* format, ...)
{
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "StemLines() takes no keyword arguments");
        return false;
    }
    std::va_list arguments;
    va_start(arguments, format);
    const int parsed = PyArg_VaParse(args, format, arguments);
    va_end(arguments);
    return parsed != 0;
}

PyObject* stem_lines_call(PyObject* op, PyObject* args, PyObject* kwargs)
{
    Py_buffer view;
    if (!parse_positional(args, kwargs, "y*:StemLines", &view)) {
        return nullptr;
    }
    PyObject* result = nullptr;
    StemLinesObject* self = as_stem_lines(op);
    // Only this thread stores its own ident, and clears it before it lets the lock go, so the
    // check needs no lock: it finds the ident exactly when this thread is in a call.
    const unsigned long thread = PyThread_get_thread_ident();
    if (self->owner.load(std::memory_order_relaxed) == thread) {
        PyErr_SetString(PyExc_RuntimeError, "this StemLines is already in a call");
    }
    else {
        PyMutex_Lock(&self->lock);  // lets the GIL, or the thread's critical sections, go while it waits
        self->owner.store(thread, std::memory_order_relaxed);
        result = stem_lines_of(self, {static_cast<const unsigned char*>(view.buf), view.len});
        self->owner.store(0, std::memory_order_relaxed);
        PyMutex_Unlock(&self->lock);
    }
    PyBuffer_Release(&view);
    return result;
}

PyObject* stem_lines_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    PyObject* stem_words;
    int lower, pairs;
    Py_ssize_t max_words;
    if (!parse_positional(args, kwargs, "Oppn:StemLines", &stem_words, &lower, &pairs, &max_words)) {
        return nullptr;
    }
    if (max_words < 0) {
        PyErr_SetString(PyExc_ValueError, "StemLines() max_words must not be negative");
        return nullptr;
    }
    PyObject* op = type->tp_alloc(type, 0);
    if (op == nullptr) {
        return nullptr;
    }
    StemLinesObject* self = as_stem_lines(op);
    self->stem_words = Py_NewRef(stem_words);
    self->max_words = max_words;
    self->lower = lower != 0;
    self->pairs = pairs != 0;
    self->lock = PyMutex{};
    new (&self->owner) std::atomic<unsigned long>(0);
    new (&self->known) KnownLines();
    return op;
}

int stem_lines_traverse(PyObject* op, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(as_stem_lines(op)->stem_words);
    return 0;
}

int stem_lines_clear(PyObject* op)
{
    Py_CLEAR(as_stem_lines(op)->stem_words);
    return 0;
}

void stem_lines_dealloc(PyObject* op)
{
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    stem_lines_clear(op);
    StemLinesObject* self = as_stem_lines(op);
    self->known.~KnownLines();
    self->owner.~atomic();
    type->tp_free(op);
    Py_DECREF(type);
}

PyType_Slot stem_lines_slots[] = {
    {Py_tp_doc, const_cast<char*>(PyDoc_STR(
        "StemLines(stem_words, lower, pairs, max_words, /)\n--\n\n"
        "Called with UTF-8 text (bytes or another buffer), gives the stem of each of its words on a "
        "line of its own (with pairs, 'word<TAB>stem' lines) as UTF-8 bytes, and the number of words. "
        "A byte that is not part of a well-formed character is read as U+FFFD would be: between words. "
        "With lower, each word is lower-cased on its own first. stem_words is called at most once a "
        "text, with a list of the distinct words that no earlier text had, and returns their stems. "
        "The words met are kept for the texts that follow, and forgotten when a text comes once "
        "there are max_words of them."))},
    {Py_tp_new, reinterpret_cast<void*>(stem_lines_new)},
    {Py_tp_call, reinterpret_cast<void*>(stem_lines_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(stem_lines_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stem_lines_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stem_lines_dealloc)},
    {0, nullptr},
};

}  // namespace

PyType_Spec stem_lines_spec = {
    .name = "_radikon._words.StemLines",
    .basicsize = sizeof(StemLinesObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = stem_lines_slots,
};

}  // namespace radikon::words
