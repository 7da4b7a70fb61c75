// stemWord and the per-instance result cache: a dict from a word's UTF-8 bytes to a two-item
// list [stem, last use]. Recency is a use clock stamped into the entry on every hit; a purge
// keeps the entries stamped within the last eight tenths of the limit.
#include "binder.hpp"
#include "constants.hpp"
#include "pyref.hpp"
#include "stemmer.hpp"

#include <climits>

namespace radikon {

const char stem_word_doc[] =
    "Stem a word.\n"
    "\n"
    "        This takes a single argument, ``word``, which should either be a UTF-8\n"
    "        encoded string, or a unicode object.\n"
    "\n"
    "        The result is the stemmed form of the word.  If the word supplied\n"
    "        was a unicode object, the result will be a unicode object: if the\n"
    "        word supplied was a string, the result will be a UTF-8 encoded\n"
    "        string.\n"
    "\n"
    "        ";

const char max_cache_size_doc[] =
    "Maximum number of entries to allow in the cache.\n"
    "\n"
    "        This may be set to zero to disable the cache entirely.\n"
    "\n"
    "        The maximum cache size may be set at any point - setting the\n"
    "        maximum size will purge entries from the cache if the new maximum\n"
    "        size is smaller than the current size.\n"
    "\n"
    "        ";

namespace {

constexpr PyObject** stem_word_parameters[] = {&texts.word};
constexpr Signature stem_word_signature{"stemWord", stem_word_parameters, 1};
constexpr Signature purge_cache_signature{"_Radikon__purgeCache", {}, 0};

int purge_cache(StemmerObject* self);

// A subclass may override encode; an exact str is encoded directly.
PyObject* encode_utf8(PyObject* text)
{
    if (PyUnicode_CheckExact(text)) {
        return PyUnicode_AsUTF8String(text);
    }
    return PyObject_CallMethodOneArg(text, texts.encode, texts.utf_8);
}

// Runs the library on a byte string (bytes, a bytearray, or a subclass of either).
PyObject* stem_bytes(StemmerObject* self, PyObject* word)
{
    char* data;
    Py_ssize_t length;
    if (PyByteArray_Check(word)) {
        data = PyByteArray_AS_STRING(word);
        length = PyByteArray_GET_SIZE(word);
    }
    else if (PyBytes_AsStringAndSize(word, &data, &length) < 0) {
        return nullptr;
    }
    if (length > INT_MAX) {
        return PyErr_Format(PyExc_OverflowError,
                            "word is too long to stem: %zd bytes, the limit is %d", length, INT_MAX);
    }
    if (self->cobj == nullptr) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Radikon object has no stemming algorithm: __init__ was not called or "
                        "failed");
        return nullptr;
    }
    const sb_symbol* stem = sb_stemmer_stem(self->cobj, reinterpret_cast<const sb_symbol*>(data),
                                            static_cast<int>(length));
    if (stem == nullptr) {
        return PyErr_NoMemory();
    }
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(stem), sb_stemmer_length(self->cobj),
                                nullptr);
}

int advance_clock(StemmerObject* self)
{
    PyRef one = PyRef::steal(PyLong_FromLong(1));
    PyObject* next = PyNumber_Add(self->counter, one.get());
    if (next == nullptr) {
        return -1;
    }
    Py_SETREF(self->counter, next);
    return 0;
}

// The purge as the instance's attribute lookup finds it; an exact Radikon cannot override it.
int invoke_purge(StemmerObject* self)
{
    if (Py_IS_TYPE(self, &stemmer_type)) {
        return purge_cache(self);
    }
    PyRef ignored = PyRef::steal(
        PyObject_CallMethodNoArgs(reinterpret_cast<PyObject*>(self), texts.purge_cache));
    return ignored ? 0 : -1;
}

// A KeyError while reading or stamping an entry means the word is not cached.
int miss_on_key_error()
{
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
        return -1;
    }
    PyErr_Clear();
    return 0;
}

// Returns 1 on a hit with the stem in `stem`, 0 on a miss, -1 with an exception set.
int lookup_cached(StemmerObject* self, PyObject* key, PyRef& stem)
{
    PyRef entry;
    if (PyDict_CheckExact(self->cache)) {
        PyObject* found;
        const int present = PyDict_GetItemRef(self->cache, key, &found);
        if (present <= 0) {
            return present;
        }
        entry = PyRef::steal(found);
    }
    else {
        entry = PyRef::steal(PyObject_GetItem(self->cache, key));
        if (!entry) {
            return miss_on_key_error();
        }
    }
    // Entries are always [stem, last use] lists made here, but gc.get_referents() can reach
    // the cache, so anything else takes the generic sequence protocol.
    if (PyList_CheckExact(entry.get()) && PyList_GET_SIZE(entry.get()) == 2) {
        stem = PyRef::borrow(PyList_GET_ITEM(entry.get(), 0));
        PyObject* previous_use = PyList_GET_ITEM(entry.get(), 1);
        PyList_SET_ITEM(entry.get(), 1, Py_NewRef(self->counter));
        Py_DECREF(previous_use);
    }
    else {
        stem = PyRef::steal(PySequence_GetItem(entry.get(), 0));
        if (!stem || PySequence_SetItem(entry.get(), 1, self->counter) < 0) {
            return miss_on_key_error();
        }
    }
    if (advance_clock(self) < 0) {
        return miss_on_key_error();
    }
    return 1;
}

PyObject* stem_and_cache(StemmerObject* self, PyObject* key)
{
    PyRef stem = PyRef::steal(stem_bytes(self, key));
    if (!stem) {
        return nullptr;
    }
    PyRef entry = PyRef::steal(PyList_New(2));
    if (!entry) {
        return nullptr;
    }
    PyList_SET_ITEM(entry.get(), 0, Py_NewRef(stem.get()));
    PyList_SET_ITEM(entry.get(), 1, Py_NewRef(self->counter));
    if (PyObject_SetItem(self->cache, key, entry.get()) < 0 || advance_clock(self) < 0 ||
        invoke_purge(self) < 0) {
        return nullptr;
    }
    return stem.release();
}

// An error while a miss is handled carries the miss, as a KeyError, as its context.
void attach_miss_context(PyObject* key)
{
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* context = PyException_GetContext(raised);
    if (context == nullptr) {
        context = PyObject_CallOneArg(PyExc_KeyError, key);
        PyErr_Clear();  // failing to build the context must not hide the real error
    }
    PyException_SetContext(raised, context);
    PyErr_SetRaisedException(raised);
}

PyObject* entry_last_use(PyObject* entry)
{
    if (PyList_CheckExact(entry) && PyList_GET_SIZE(entry) == 2) {
        return Py_NewRef(PyList_GET_ITEM(entry, 1));
    }
    return PySequence_GetItem(entry, 1);
}

// Copies into `kept` the entries of `cache` last used after `threshold`, in the cache's order.
int keep_recent_entries(PyObject* cache, PyObject* threshold, PyObject* kept)
{
    const Py_ssize_t size = PyDict_GET_SIZE(cache);
    Py_ssize_t position = 0;
    for (;;) {
        bool resized = false;
        int more = 0;
        PyObject* key = nullptr;
        PyObject* entry = nullptr;
        Py_BEGIN_CRITICAL_SECTION(cache);
        resized = PyDict_GET_SIZE(cache) != size;
        if (!resized && (more = PyDict_Next(cache, &position, &key, &entry))) {
            Py_INCREF(key);
            Py_INCREF(entry);
        }
        Py_END_CRITICAL_SECTION();
        if (resized) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
        if (!more) {
            return 0;
        }
        PyRef owned_key = PyRef::steal(key);
        PyRef owned_entry = PyRef::steal(entry);
        PyRef last_use = PyRef::steal(entry_last_use(entry));
        if (!last_use) {
            return -1;
        }
        const int recent = PyObject_RichCompareBool(last_use.get(), threshold, Py_GT);
        if (recent < 0 || (recent && PyDict_SetItem(kept, key, entry) < 0)) {
            return -1;
        }
    }
}

int purge_cache(StemmerObject* self)
{
    const Py_ssize_t size = PyObject_Size(self->cache);
    if (size < 0) {
        return -1;
    }
    if (size < self->cache_limit) {
        return 0;
    }
    PyRef kept = PyRef::steal(PyDict_New());
    if (!kept) {
        return -1;
    }
    // Computed in double so that eight times any C int limit cannot overflow.
    const auto keep_window = static_cast<long long>(8.0 * self->cache_limit / 10.0);
    PyRef window = PyRef::steal(PyLong_FromLongLong(keep_window));
    if (!window) {
        return -1;
    }
    PyRef threshold = PyRef::steal(PyNumber_Subtract(self->counter, window.get()));
    if (!threshold || keep_recent_entries(self->cache, threshold.get(), kept.get()) < 0) {
        return -1;
    }
    Py_SETREF(self->cache, kept.release());
    return 0;
}

}  // namespace

PyObject* stem_one_word(StemmerObject* self, PyObject* word)
{
    const bool was_unicode = PyUnicode_Check(word);
    PyRef key = was_unicode ? PyRef::steal(encode_utf8(word)) : PyRef::borrow(word);
    if (!key) {
        return nullptr;
    }
    PyRef stem;
    if (self->cache_limit > 0) {
        const int hit = lookup_cached(self, key.get(), stem);
        if (hit < 0) {
            return nullptr;
        }
        if (hit == 0) {
            stem = PyRef::steal(stem_and_cache(self, key.get()));
            if (!stem) {
                attach_miss_context(key.get());
                return nullptr;
            }
        }
    }
    else {
        stem = PyRef::steal(stem_bytes(self, key.get()));
        if (!stem) {
            return nullptr;
        }
    }
    return was_unicode ? stem.release() : encode_utf8(stem.get());
}

PyObject* stem_word_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames)
{
    BoundArguments bound;
    if (bind_vector(stem_word_signature, args, nargsf, kwnames, bound) < 0) {
        return nullptr;
    }
    return stem_one_word(as_stemmer(self), bound[0]);
}

PyObject* purge_cache_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames)
{
    BoundArguments bound;
    if (bind_vector(purge_cache_signature, args, nargsf, kwnames, bound) < 0 ||
        purge_cache(as_stemmer(self)) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* get_max_cache_size(PyObject* self, void*)
{
    return PyLong_FromLong(as_stemmer(self)->cache_limit);
}

int set_max_cache_size(PyObject* op, PyObject* value, void*)
{
    if (value == nullptr) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    const int limit = to_c_int(value);
    if (limit == -1 && PyErr_Occurred()) {
        return -1;
    }
    StemmerObject* self = as_stemmer(op);
    self->cache_limit = limit;
    if (limit != 0) {
        return invoke_purge(self);
    }
    PyObject* empty = PyDict_New();
    if (empty == nullptr) {
        return -1;
    }
    Py_SETREF(self->cache, empty);
    Py_SETREF(self->counter, PyLong_FromLong(0));
    return 0;
}

}  // namespace radikon
