// stemWord and the per-instance result cache. Recency is a use clock stamped into the entry on
// every hit; a purge keeps the entries stamped within the last eight tenths of the limit.
#include "binder.hpp"
#include "constants.hpp"
#include "common/critical_section.hpp"
#include "common/pyref.hpp"
#include "stemmer.hpp"
#include "utf8.hpp"

#include <cassert>
#include <climits>
#include <span>
#include <string_view>

namespace radikon {

// Each docstring opens with a text signature for inspect.signature(); the interpreter takes
// it off __doc__.
const char stem_word_doc[] =
    "stemWord($self, /, word)\n--\n\n"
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

// Trims the cache to the recently used entries once it has reached its limit.
// Returns 0, or -1 with an exception set.
int purge_cache(StemmerObject* self);

// The library takes the byte count as a C int.
int check_length(std::string_view bytes)
{
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        PyErr_Format(PyExc_OverflowError, "word is too long to stem: %zd bytes, the limit is %d",
                     static_cast<Py_ssize_t>(bytes.size()), INT_MAX);
        return -1;
    }
    return 0;
}

// An exact str is read without making a bytes object: ASCII text is its own UTF-8, other
// words are encoded into the caller's buffer, and only long words (or words the interpreter
// must refuse) fall back to the UTF-8 copy the interpreter keeps inside the str.
int text_bytes(PyObject* text, std::span<char> buffer, std::string_view& bytes)
{
    if (PyUnicode_IS_ASCII(text)) {
        bytes = {static_cast<const char*>(PyUnicode_DATA(text)),
                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))};
    }
    else if (!encode_utf8(text, buffer, bytes)) {
        Py_ssize_t size;
        const char* data = PyUnicode_AsUTF8AndSize(text, &size);
        if (data == nullptr) {
            return -1;
        }
        bytes = {data, static_cast<std::size_t>(size)};
    }
    return check_length(bytes);
}

// What byte_word_bytes found: the word's bytes, or a bytearray, which must be held to be read.
enum class ByteWord { failed = -1, read = 0, mutable_word = 1 };

// The contents of a byte word that cannot change, bytes or a subclass of it, in `bytes`; a
// bytearray (or a subclass) is only recognised, for a HeldBytes to read.
ByteWord byte_word_bytes(PyObject* word, std::string_view& bytes)
{
    char* data;
    Py_ssize_t size;
    if (PyBytes_CheckExact(word)) {
        data = PyBytes_AS_STRING(word);
        size = PyBytes_GET_SIZE(word);
    }
    else if (PyByteArray_Check(word)) {
        return ByteWord::mutable_word;
    }
    else if (PyBytes_AsStringAndSize(word, &data, &size) < 0) {
        return ByteWord::failed;
    }
    bytes = {data, static_cast<std::size_t>(size)};
    return check_length(bytes) < 0 ? ByteWord::failed : ByteWord::read;
}

// A bytearray's bytes, held by a buffer export for as long as the object lives: meanwhile the
// bytearray refuses to be resized (BufferError), so no other thread can move or free the bytes
// while the library and the cache read them. The export is taken and given back under the
// word's lock: CPython 3.13's bytearray counts its exports without one, so that two threads
// exporting it at once could lose a count. Its owner checks failed() first.
class HeldBytes {
public:
    explicit HeldBytes(PyObject* word) : word_(word)
    {
        const CriticalSection guard(word);
        if (PyObject_GetBuffer(word, &view_, PyBUF_SIMPLE) < 0) {
            view_.obj = nullptr;
            return;
        }
        bytes_ = {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
        if (check_length(bytes_) < 0) {
            PyBuffer_Release(&view_);
        }
    }
    ~HeldBytes()
    {
        if (!failed()) {
            const CriticalSection guard(word_);
            PyBuffer_Release(&view_);
        }
    }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

    // True with an exception set.
    bool failed() const { return view_.obj == nullptr; }
    std::string_view bytes() const { return bytes_; }

private:
    PyObject* word_;  // borrowed: the caller holds the word for the whole call
    Py_buffer view_;
    std::string_view bytes_;
};

// Stems `bytes` with `handle` (an instance's, null if it has none); `stem` then shows the stem
// in the library's own buffer, valid until the next call on the handle. Callers copy it out
// before any Python code can run: Python code could stem with the same handle (and, without
// the GIL, let another thread in through the instance's critical section). Returns 0, or -1
// with an exception set.
int run_library(sb_stemmer* handle, std::string_view bytes, std::string_view& stem)
{
    if (handle == nullptr) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Radikon object has no stemming algorithm: __init__ was not called or "
                        "failed");
        return -1;
    }
    const sb_symbol* stemmed = sb_stemmer_stem(handle,
                                               reinterpret_cast<const sb_symbol*>(bytes.data()),
                                               static_cast<int>(bytes.size()));
    if (stemmed == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    stem = {reinterpret_cast<const char*>(stemmed),
            static_cast<std::size_t>(sb_stemmer_length(handle))};
    return 0;
}

// The purge as the instance's attribute lookup finds it; an exact Radikon cannot override it.
int invoke_purge(StemmerObject* self)
{
    if (Py_IS_TYPE(self, &stemmer_type)) {
        return purge_cache(self);
    }
    // An override that hands on to the built-in purge takes this lock again; callers read
    // nothing of the instance after the purge.
    const CriticalSection::Released released(reinterpret_cast<PyObject*>(self));
    PyRef ignored = PyRef::steal(
        PyObject_CallMethodNoArgs(reinterpret_cast<PyObject*>(self), texts.purge_cache));
    return ignored ? 0 : -1;
}

int miss_on_key_error()
{
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
        return -1;
    }
    PyErr_Clear();
    return 0;
}

// An error while a miss is handled carries the miss, a KeyError for the word's bytes, as its
// context, as the failed lookup of a mapping would.
void attach_miss_context(PyObject* byte_word, std::string_view bytes)
{
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* context = PyException_GetContext(raised);
    if (context == nullptr) {
        PyRef key = byte_word != nullptr
                        ? PyRef::borrow(byte_word)
                        : PyRef::steal(PyBytes_FromStringAndSize(
                              bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
        context = key ? PyObject_CallOneArg(PyExc_KeyError, key.get()) : nullptr;
        PyErr_Clear();  // failing to build the context must not hide the real error
    }
    PyException_SetContext(raised, context);
    PyErr_SetRaisedException(raised);
}

// Stems a word that missed and enters it; `entry` is the word's entry if it has one (a lookup
// that failed with KeyError still counts as a miss), which then takes the new stem. No Python
// code runs between the lookup that found `entry` and its use here (the library and the
// decoder run none), so the table has not been rebuilt under it; the purge, which may be
// Python code, comes last.
PyObject* stem_and_cache(StemmerObject* self, std::string_view bytes, std::uint64_t hash,
                         CacheEntry* entry)
{
    std::string_view stem_bytes;
    if (run_library(self->cobj, bytes, stem_bytes) < 0) {
        return nullptr;
    }
    PyRef stem = PyRef::steal(decode_utf8(stem_bytes));
    if (!stem) {
        return nullptr;
    }
    assert(entry == nullptr || entry->key() == bytes);
    if (entry != nullptr) {
        Py_SETREF(entry->stem, Py_NewRef(stem.get()));
        entry->last_use = self->clock;
    }
    else if (self->cache.insert(bytes, hash, stem.get(), self->clock) < 0) {
        return nullptr;
    }
    ++self->clock;
    return invoke_purge(self) < 0 ? nullptr : stem.release();
}

[[gnu::always_inline]] inline PyObject* cached_stem(StemmerObject* self, PyObject* byte_word,
                                                   std::string_view bytes);

// The cache's part for a bytearray word, under a hold of its bytes. cached_stem looks them up
// as it does an exact str's, already read, so that an error then carries a KeyError of a copy
// of them; a word whose hash said the lookup misses takes its miss here instead. Kept out of
// line, as is held_direct_stem: bytes and str words never come here, and keep their code.
[[gnu::noinline]] PyObject* held_cached_stem(StemmerObject* self, PyObject* byte_word,
                                             bool lookup_failed)
{
    const HeldBytes held(byte_word);
    if (held.failed()) {
        attach_miss_context(byte_word, {});
        return nullptr;
    }
    const std::string_view bytes = held.bytes();
    if (!lookup_failed) {
        return cached_stem(self, nullptr, bytes);
    }
    const std::uint64_t hash = StemCache::hash(bytes);
    PyObject* stem = stem_and_cache(self, bytes, hash, self->cache.find(bytes, hash));
    if (stem == nullptr) {
        attach_miss_context(byte_word, bytes);
    }
    return stem;
}

// `byte_word` is the word as a byte string, or null for an exact str whose UTF-8 form is
// already in `bytes`. Inlined into each of its callers (declared so above): in stem_word it
// is most of a hit's work.
PyObject* cached_stem(StemmerObject* self, PyObject* byte_word, std::string_view bytes)
{
    bool lookup_failed = false;
    if (byte_word != nullptr) {
        // Hashed as a dict key would be, so an unhashable word (a bytearray) fails the same way;
        // a KeyError from the lookup means a miss.
        if (!PyBytes_CheckExact(byte_word) && PyObject_Hash(byte_word) == -1) {
            if (miss_on_key_error() < 0) {
                return nullptr;
            }
            lookup_failed = true;
        }
        const ByteWord found = byte_word_bytes(byte_word, bytes);
        if (found == ByteWord::mutable_word) {
            return held_cached_stem(self, byte_word, lookup_failed);
        }
        if (found == ByteWord::failed) {
            attach_miss_context(byte_word, bytes);
            return nullptr;
        }
    }
    const std::uint64_t hash = StemCache::hash(bytes);
    CacheEntry* entry = self->cache.find(bytes, hash);
    if (entry != nullptr && !lookup_failed) {
        entry->last_use = self->clock++;
        return Py_NewRef(entry->stem);
    }
    PyObject* stem = stem_and_cache(self, bytes, hash, entry);
    if (stem == nullptr) {
        attach_miss_context(byte_word, bytes);
    }
    return stem;
}

// Without the cache a byte word's stem goes straight to bytes, through the same check that
// decoding it would make. `bytes` comes by value and stays there: a view that went through
// memory as two halves and came back as one would stall the load for every word.
PyObject* direct_stem(sb_stemmer* handle, std::string_view bytes, bool was_unicode)
{
    std::string_view stem;
    if (run_library(handle, bytes, stem) < 0) {
        return nullptr;
    }
    return was_unicode ? decode_utf8(stem) : checked_utf8_bytes(stem);
}

// direct_stem for a bytearray word, under a hold of its bytes (see held_cached_stem).
[[gnu::noinline]] PyObject* held_direct_stem(sb_stemmer* handle, PyObject* byte_word, bool was_unicode)
{
    const HeldBytes held(byte_word);
    return held.failed() ? nullptr : direct_stem(handle, held.bytes(), was_unicode);
}

// A word as the general path reads it (see read_any_word), stemmed without the cache.
PyObject* uncached_stem(sb_stemmer* handle, PyObject* byte_word, std::string_view bytes, bool was_unicode)
{
    if (byte_word != nullptr) {
        const ByteWord found = byte_word_bytes(byte_word, bytes);
        if (found != ByteWord::read) {
            return found == ByteWord::failed ? nullptr : held_direct_stem(handle, byte_word, was_unicode);
        }
    }
    return direct_stem(handle, bytes, was_unicode);
}

int purge_cache(StemmerObject* self)
{
    if (self->cache.size() < self->cache_limit) {
        return 0;
    }
    // Computed in double so that eight times any C int limit cannot overflow.
    const auto keep_window = static_cast<std::int64_t>(8.0 * self->cache_limit / 10.0);
    return self->cache.retain_used_after(self->clock - keep_window);
}

// Reads any kind of word and hands it to `stem` as (byte_word, bytes, was_unicode): an exact
// str as its UTF-8 in `bytes`, with byte_word null; a str subclass as what its encode returns;
// any other word as itself. Inlined into each of its callers, so that `stem` is too.
template <class Stem>
[[gnu::always_inline]] inline PyObject* read_any_word(PyObject* word, const Stem& stem)
{
    const bool was_unicode = PyUnicode_Check(word);
    PyRef encoded;
    PyObject* byte_word = word;
    std::string_view bytes;
    char utf8_buffer[256];
    if (PyUnicode_CheckExact(word)) {
        if (text_bytes(word, utf8_buffer, bytes) < 0) {
            return nullptr;
        }
        byte_word = nullptr;
    }
    else if (was_unicode) {
        // A str subclass may define its own encode.
        encoded = PyRef::steal(PyObject_CallMethodOneArg(word, texts.encode, texts.utf_8));
        if (!encoded) {
            return nullptr;
        }
        byte_word = encoded.get();
    }
    return stem(byte_word, bytes, was_unicode);
}

// Every kind of word, hit or miss, cache on or off: the general path, kept out of line so
// that stem_word stays small where it is inlined.
[[gnu::noinline]] PyObject* stem_any_word(StemmerObject* self, PyObject* word)
{
    return read_any_word(word, [self](PyObject* byte_word, std::string_view bytes, bool was_unicode) {
        if (self->cache_limit <= 0) {
            return uncached_stem(self->cobj, byte_word, bytes, was_unicode);
        }
        PyRef stem = PyRef::steal(cached_stem(self, byte_word, bytes));
        if (!stem || was_unicode) {
            return stem.release();
        }
        return encode_stem(stem.get());
    });
}

// Two words skip the general path's set-up, which costs more than their own work: an ASCII str
// with the cache on, the most frequent word, read in place and looked up; and bytes with the
// cache off, as bulk indexing passes them, straight to the library. Inlined into both its
// callers, stem_one_word and the batch walk's loop over plain words, whatever the inliner's
// estimates make of the callers' sizes: a call here costs a hit about a tenth more.
[[gnu::always_inline]] inline PyObject* stem_word(StemmerObject* self, PyObject* word)
{
    if (PyUnicode_CheckExact(word) && PyUnicode_IS_ASCII(word) && self->cache_limit > 0) {
        const std::string_view bytes{static_cast<const char*>(PyUnicode_DATA(word)),
                                     static_cast<std::size_t>(PyUnicode_GET_LENGTH(word))};
        return check_length(bytes) < 0 ? nullptr : cached_stem(self, nullptr, bytes);
    }
    if (PyBytes_CheckExact(word) && self->cache_limit <= 0) {
        const std::string_view bytes{PyBytes_AS_STRING(word), static_cast<std::size_t>(PyBytes_GET_SIZE(word))};
        return check_length(bytes) < 0 ? nullptr : direct_stem(self->cobj, bytes, false);
    }
    return stem_any_word(self, word);
}

}  // namespace

PyObject* stem_one_word(StemmerObject* self, PyObject* word)
{
    return stem_word(self, word);
}

#ifndef Py_GIL_DISABLED
Py_ssize_t stem_leading_plain_words(StemmerObject* self, PyObject* const* words, Py_ssize_t count,
                                    PyObject** stems)
{
    Py_ssize_t filled = 0;
    for (; filled < count; ++filled) {
        PyObject* word = words[filled];
        if (!PyUnicode_CheckExact(word) && !PyBytes_CheckExact(word)) {
            break;
        }
        PyObject* stem = stem_word(self, word);
        if (stem == nullptr) {
            return -1;
        }
        stems[filled] = stem;
    }
    return filled;
}
#else
PyObject* stem_uncached_word(sb_stemmer* handle, PyObject* word)
{
    return read_any_word(word, [handle](PyObject* byte_word, std::string_view bytes, bool was_unicode) {
        return uncached_stem(handle, byte_word, bytes, was_unicode);
    });
}
#endif

PyObject* stem_word_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames)
{
    BoundArguments bound;
    if (bind_vector(stem_word_signature, args, nargsf, kwnames, bound) < 0) {
        return nullptr;
    }
    const CriticalSection guard(self);
    return stem_word(as_stemmer(self), bound[0]);
}

PyObject* purge_cache_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames)
{
    BoundArguments bound;
    if (bind_vector(purge_cache_signature, args, nargsf, kwnames, bound) < 0) {
        return nullptr;
    }
    const CriticalSection guard(self);
    if (purge_cache(as_stemmer(self)) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* get_max_cache_size(PyObject* self, void*)
{
    const CriticalSection guard(self);
    return PyLong_FromLong(as_stemmer(self)->cache_limit);
}

int set_max_cache_size(PyObject* op, PyObject* value, void*)
{
    if (value == nullptr) {
        // An odd message for a refused delete, kept on purpose: callers may match on it.
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    const int limit = to_c_int(value);
    if (limit == -1 && PyErr_Occurred()) {
        return -1;
    }
    const CriticalSection guard(op);
    StemmerObject* self = as_stemmer(op);
    self->cache_limit = limit;
    if (limit != 0) {
        return invoke_purge(self);
    }
    self->cache.clear();
    self->clock = 0;
    return 0;
}

}  // namespace radikon
