// stemWords: stemWord once per element of any iterable, collected into a new list.
#include "binder.hpp"
#include "constants.hpp"
#include "common/critical_section.hpp"
#include "common/pyref.hpp"
#include "stemmer.hpp"

#include <cassert>
#include <cstdint>
#include <iterator>

namespace radikon {

const char stem_words_doc[] =
    "stemWords($self, /, words)\n--\n\n"
    "Stem a list of words.\n"
    "\n"
    "        This takes a single argument, ``words``, which must be a sequence,\n"
    "        iterator, generator or similar.\n"
    "\n"
    "        The entries in ``words`` should either be UTF-8 encoded strings, or a\n"
    "        unicode objects.\n"
    "\n"
    "        The result is a list of the stemmed forms of the words.  If the\n"
    "        word supplied was a unicode object, the stemmed form will be a\n"
    "        unicode object: if the word supplied was a string, the stemmed form\n"
    "        will be a UTF-8 encoded string.\n"
    "\n"
    "        ";

namespace {

constexpr PyObject** stem_words_parameters[] = {&texts.words};
constexpr Signature stem_words_signature{"stemWords", stem_words_parameters, 1};

// How a walk stems a word with the instance's own stemWord, as its attribute lookup finds it.
// An exact Radikon has no instance dict and an immutable class, so that is always the built-in
// method, run here under the lock that the walk holds; subclasses may override it.
struct InstanceStem {
    PyObject* self;

    PyObject* operator()(PyObject* word) const
    {
        return Py_IS_TYPE(self, &stemmer_type) ? stem_one_word(as_stemmer(self), word)
                                               : PyObject_CallMethodOneArg(self, texts.stem_word, word);
    }
};

// Appends `stem` (a reference it takes) to `stems`, a list made by new_stems that only this
// walk holds: into the room made for it while there is some, as PyList_Append would but without
// the list's lock, which a free-threaded build's PyList_Append takes for every item. Both read
// the list's length and room anew each time, so Python code that reached the list on a GIL
// build (through the collector) cannot make the walk write where the list has no room.
int add_stem(PyObject* stems, PyObject* stem)
{
    const Py_ssize_t size = PyList_GET_SIZE(stems);
    if (size < reinterpret_cast<PyListObject*>(stems)->allocated) {
        PyList_SET_ITEM(stems, size, stem);
        Py_SET_SIZE(stems, size + 1);
        return 0;
    }
    const int appended = PyList_Append(stems, stem);
    Py_DECREF(stem);
    return appended;
}

template <class Stem>
int append_stem(const Stem& stem_word, PyObject* word, PyObject* stems)
{
    PyObject* stem = stem_word(word);
    return stem != nullptr ? add_stem(stems, stem) : -1;
}

// Appends the stems of words[start:], reading the length again before every step: an overriding
// stemWord may grow or shrink the list.
#ifdef Py_GIL_DISABLED
// Without the GIL any other thread may change the list at any moment, so every element is
// taken with a reference of its own, and an element gone by the time it is fetched ends the
// walk as the end of the list does.
template <class Stem>
int append_list_stems(const Stem& stem_word, PyObject* words, Py_ssize_t start, PyObject* stems)
{
    for (Py_ssize_t index = start; index < PyList_GET_SIZE(words); ++index) {
        PyRef word = PyRef::steal(PyList_GetItemRef(words, index));
        if (!word) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) {
                return -1;
            }
            PyErr_Clear();
            return 0;
        }
        if (append_stem(stem_word, word.get(), stems) < 0) {
            return -1;
        }
    }
    return 0;
}

// The result starts empty, with room for `length` stems, and out of the collector's sight until
// hand_out: no other thread can reach it meanwhile (gc.get_objects() finds only tracked
// objects), so add_stem may fill it without its lock.
PyObject* new_stems(PyObject*, Py_ssize_t length)
{
    PyObject* stems = PyList_New(length);
    if (stems != nullptr) {
        Py_SET_SIZE(stems, 0);
        PyObject_GC_UnTrack(stems);
    }
    return stems;
}

PyObject* hand_out(PyRef& stems)
{
    PyObject_GC_Track(stems.get());
    return stems.release();
}

Py_ssize_t stem_plain_words(PyObject*, PyObject*, PyObject*)
{
    return 0;
}
#else
// Stemming a word may run Python code that takes it out of the list, so it is held meanwhile.
template <class Stem>
int append_list_stems(const Stem& stem_word, PyObject* words, Py_ssize_t start, PyObject* stems)
{
    for (Py_ssize_t index = start; index < PyList_GET_SIZE(words); ++index) {
        const PyRef word = PyRef::borrow(PyList_GET_ITEM(words, index));
        if (append_stem(stem_word, word.get(), stems) < 0) {
            return -1;
        }
    }
    return 0;
}

// An exact Radikon's result starts at the length of the sequence, so that the stems of its
// plain words go straight into their places.
PyObject* new_stems(PyObject* self, Py_ssize_t length)
{
    return PyList_New(Py_IS_TYPE(self, &stemmer_type) ? length : 0);
}

PyObject* hand_out(PyRef& stems)
{
    return stems.release();
}

// Puts the stems of the leading exact str and bytes words of `words` (an exact list or tuple)
// into the empty places of `stems`, which the caller made with new_stems; returns how many it
// put, or -1 with an exception set (the caller then drops the result: a list frees only the
// places it holds). No Python code runs while an exact Radikon stems such a word, and the GIL
// keeps other threads out, so neither the sequence nor its items can change meanwhile, and
// nothing can see the places still empty. The result is trimmed to the places filled before
// anything else may run; the room past them stays for add_stem.
Py_ssize_t stem_plain_words(PyObject* self, PyObject* words, PyObject* stems)
{
    const Py_ssize_t length = PyList_GET_SIZE(stems);
    PyObject* const* items = PySequence_Fast_ITEMS(words);
    const Py_ssize_t filled = stem_leading_plain_words(as_stemmer(self), items, length,
                                                       reinterpret_cast<PyListObject*>(stems)->ob_item);
    if (filled < 0) {
        return -1;
    }
    assert(PySequence_Fast_ITEMS(words) == items && PySequence_Fast_GET_SIZE(words) >= length);
    Py_SET_SIZE(stems, filled);
    return filled;
}
#endif

// The tuple holds its items for the whole walk.
template <class Stem>
int append_tuple_stems(const Stem& stem_word, PyObject* words, Py_ssize_t start, PyObject* stems)
{
    for (Py_ssize_t index = start; index < PyTuple_GET_SIZE(words); ++index) {
        if (append_stem(stem_word, PyTuple_GET_ITEM(words, index), stems) < 0) {
            return -1;
        }
    }
    return 0;
}

// An exact list or tuple: the plain words that lead it, then the rest. One walk for both, so
// that the loop over plain words has one caller, where link-time optimisation inlines it.
template <class Stem>
PyObject* stem_sequence(PyObject* self, const Stem& stem_word, PyObject* words)
{
    PyRef stems = PyRef::steal(new_stems(self, PySequence_Fast_GET_SIZE(words)));
    if (!stems) {
        return nullptr;
    }
    const Py_ssize_t filled = stem_plain_words(self, words, stems.get());
    if (filled < 0 || (PyList_CheckExact(words) ? append_list_stems(stem_word, words, filled, stems.get())
                                                : append_tuple_stems(stem_word, words, filled, stems.get())) < 0) {
        return nullptr;
    }
    return hand_out(stems);
}

template <class Stem>
PyObject* stem_iterable(PyObject* self, const Stem& stem_word, PyObject* words)
{
    PyRef stems = PyRef::steal(new_stems(self, 0));
    PyRef iterator = PyRef::steal(stems ? PyObject_GetIter(words) : nullptr);
    if (!iterator) {
        return nullptr;
    }
    for (PyRef word; (word = PyRef::steal(PyIter_Next(iterator.get())));) {
        if (append_stem(stem_word, word.get(), stems.get()) < 0) {
            return nullptr;
        }
    }
    return PyErr_Occurred() ? nullptr : hand_out(stems);
}

template <class Stem>
PyObject* stem_all(PyObject* self, const Stem& stem_word, PyObject* words)
{
    return PyList_CheckExact(words) || PyTuple_CheckExact(words) ? stem_sequence(self, stem_word, words)
                                                                 : stem_iterable(self, stem_word, words);
}

#ifdef Py_GIL_DISABLED
// With the cache off a walk needs nothing of an exact Radikon but a library handle, so it
// borrows one of the instance's spares (made from the same name when none is free) and stems
// outside the instance's lock: threads sharing the instance then stem in parallel. The walk
// keeps the algorithm the instance had as it began; __init__ meanwhile drops the spares, and
// the handle lent before it is deleted when it comes back. A handle that cannot be made leaves
// the walk to the instance's own, under its lock. A new handle is made outside the lock:
// threads that start together would otherwise queue on it, each woken only when the one
// before has made its handle.
class LentHandle {
public:
    explicit LentHandle(StemmerObject* self) : self_(self)
    {
        PyRef algorithm;
        {
            const CriticalSection guard(reinterpret_cast<PyObject*>(self));
            if (self->cache_limit > 0 || self->cobj == nullptr) {
                return;
            }
            generation_ = self->generation;
            if (self->spare_count > 0) {
                handle_ = self->spares[--self->spare_count];
                return;
            }
            algorithm = PyRef::borrow(self->algorithm);
        }
        handle_ = sb_stemmer_new(PyBytes_AS_STRING(algorithm.get()), "UTF_8");
    }
    ~LentHandle()
    {
        if (handle_ == nullptr) {
            return;
        }
        const CriticalSection guard(reinterpret_cast<PyObject*>(self_));
        if (generation_ == self_->generation && self_->spare_count < std::ssize(self_->spares)) {
            self_->spares[self_->spare_count++] = handle_;
        }
        else {
            sb_stemmer_delete(handle_);
        }
    }
    LentHandle(const LentHandle&) = delete;
    LentHandle& operator=(const LentHandle&) = delete;

    sb_stemmer* get() const { return handle_; }

private:
    StemmerObject* self_;  // borrowed: the caller holds the instance for the whole walk
    std::uint64_t generation_ = 0;
    sb_stemmer* handle_ = nullptr;
};

struct LentStem {
    sb_stemmer* handle;

    PyObject* operator()(PyObject* word) const { return stem_uncached_word(handle, word); }
};
#endif

}  // namespace

PyObject* stem_words_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames)
{
    BoundArguments bound;
    if (bind_vector(stem_words_signature, args, nargsf, kwnames, bound) < 0) {
        return nullptr;
    }
    PyObject* words = bound[0];
#ifdef Py_GIL_DISABLED
    if (Py_IS_TYPE(self, &stemmer_type)) {
        const LentHandle lent(as_stemmer(self));
        if (lent.get() != nullptr) {
            return stem_all(self, LentStem{lent.get()}, words);
        }
    }
#endif
    // An exact Radikon stems every word itself, under one hold of its lock for the whole walk; a
    // subclass's stemWord is called as a method, and the built-in one locks the instance itself.
    const CriticalSection guard(Py_IS_TYPE(self, &stemmer_type) ? self : nullptr);
    return stem_all(self, InstanceStem{self}, words);
}

}  // namespace radikon
