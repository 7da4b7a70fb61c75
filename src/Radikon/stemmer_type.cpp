// The Radikon type itself: allocation, __init__, garbage-collector support, deallocation and
// the refusal to pickle an object whose state is a C handle.
#include "binder.hpp"
#include "constants.hpp"
#include "common/critical_section.hpp"
#include "common/hash.hpp"
#include "common/pyref.hpp"
#include "stemmer.hpp"

#include <new>
#include <utility>

namespace radikon {

namespace {

// Only the first name is required, as the 1 in init_signature says; an omitted maxCacheSize leaves
// bound[1] null, which stemmer_init tests for.
constexpr PyObject** init_parameters[] = {&texts.algorithm, &texts.max_cache_size};
constexpr Signature init_signature{"__init__", init_parameters, 1};
constexpr Signature reduce_signature{"__reduce__", {}, 0};
constexpr PyObject** setstate_parameters[] = {&texts.state};
constexpr Signature setstate_signature{"__setstate__", setstate_parameters, 1};

// Both docstrings below spell this number out in their signatures, so a change here must be
// repeated there.
constexpr int default_cache_limit = 10000;

// The docstrings open with text signatures for inspect.signature(); the interpreter takes them
// off __doc__.
const char class_doc[] =
    "Radikon(algorithm, maxCacheSize=10000)\n--\n\n"
    "An instance of a stemming algorithm.\n"
    "\n"
    "    The algorithm has internal state, so must not be called concurrently.\n"
    "    ie, only a single thread should access the instance at any given time.\n"
    "\n"
    "    When creating a `Radikon` object, there is one required argument: the\n"
    "    name of the algorithm to use in the new stemmer.  A list of the valid\n"
    "    algorithm names may be obtained by calling the `algorithms()` function\n"
    "    in this module.  In addition, the appropriate stemming algorithm for a\n"
    "    given language may be obtained by using the 2 or 3 letter ISO 639\n"
    "    language codes.\n"
    "\n"
    "    A second optional argument to the constructor for `Radikon` is the size\n"
    "    of cache to use.  The cache implemented in this module is not terribly\n"
    "    efficient, but benchmarks show that it approximately doubles\n"
    "    performance for typical text processing operations, without too much\n"
    "    memory overhead.  The cache may be disabled by passing a size of 0.\n"
    "    The default size (10000 words) is probably appropriate in most\n"
    "    situations.  In pathological cases (for example, when no word is\n"
    "    presented to the stemming algorithm more than once, so the cache is\n"
    "    useless), the cache can severely damage performance.\n"
    "\n"
    "    The \"benchmark.py\" script supplied with the Tarnwick distribution can\n"
    "    be used to test the performance of the stemming algorithms with various\n"
    "    cache sizes.\n"
    "\n"
    "    ";

const char init_doc[] =
    "__init__($self, /, algorithm, maxCacheSize=10000)\n--\n\n"
    "Initialise a stemmer.\n"
    "\n"
    "        See the class documentation for details.\n"
    "\n"
    "        ";

// The slot wrapper of __init__ takes its docstring from here once the type is ready.
wrapperbase init_wrapper;

// Allocates the instance and brings its cache to life, leaving cobj null until __init__ supplies a
// handle; run_library answers a null handle with RuntimeError. The constructor arguments are
// ignored here, since stemmer_init binds and checks them.
PyObject* stemmer_new(PyTypeObject* type, PyObject*, PyObject*)
{
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
        // object.__new__ refuses abstract classes with the interpreter's own message.
        PyRef no_arguments = PyRef::steal(PyTuple_New(0));
        // The empty tuple matters: given the real arguments, object.__new__ would complain about
        // those instead of about the abstract class.
        return no_arguments ? PyBaseObject_Type.tp_new(type, no_arguments.get(), nullptr) : nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) {
        // tp_alloc hands back zeroed memory and runs no C++ constructor, so the cache is
        // constructed in place. stemmer_dealloc has the matching explicit destructor call.
        new (&as_stemmer(self)->cache) StemCache();
    }
    return self;
}

// Returns -1 in every case, so stemmer_init can return its result directly. If formatting the
// message or building the KeyError fails, the exception from that failure is the one the caller
// sees.
int raise_algorithm_not_found(PyObject* algorithm)
{
    PyRef message = PyRef::steal(PyNumber_Remainder(texts.algorithm_not_found, algorithm));
    if (!message) {
        return -1;
    }
    PyRef error = PyRef::steal(PyObject_CallOneArg(PyExc_KeyError, message.get()));
    if (error) {
        PyErr_SetRaisedException(error.release());
    }
    return -1;
}

// A bytearray name's bytes as a new bytes object, copied out under a buffer export, which keeps
// other threads from resizing it while it is read; the export is taken under its lock, as a
// bytearray word's is. A bytes name needs no copy: it cannot change.
PyObject* copy_bytearray(PyObject* bytearray)
{
    const CriticalSection guard(bytearray);
    return PyBytes_FromObject(bytearray);
}

int stemmer_init(PyObject* op, PyObject* args, PyObject* kwargs)
{
    BoundArguments bound;
    if (bind_mapping(init_signature, args, kwargs, bound) < 0) {
        return -1;
    }
    int cache_limit = default_cache_limit;
    if (bound[1] != nullptr) {
        cache_limit = to_c_int(bound[1]);
        if (cache_limit == -1 && PyErr_Occurred()) {
            return -1;
        }
    }
    PyRef encoded = PyRef::steal(PyObject_CallMethodOneArg(bound[0], texts.encode, texts.ascii));
    if (encoded && PyByteArray_Check(encoded.get())) {
        encoded = PyRef::steal(copy_bytearray(encoded.get()));
    }
    if (!encoded) {
        return -1;
    }
    // The name is read up to its first NUL, as the library reads it.
    const char* name = PyBytes_AsString(encoded.get());
    if (name == nullptr) {
        return -1;
    }
#ifdef Py_GIL_DISABLED
    // Kept to make the handles lent to walks: an exact bytes, which leads back to nothing.
    PyRef algorithm = PyRef::steal(PyBytes_FromString(name));
    if (!algorithm) {
        return -1;
    }
#endif
    StemmerObject* self = as_stemmer(op);
    bool found;
    {
        // Python code (encode above, the message below) runs outside the lock.
        const CriticalSection guard(op);
        // Initialising again replaces the handle; the old one is released, whatever the new name.
        sb_stemmer* replaced = std::exchange(self->cobj, sb_stemmer_new(name, "UTF_8"));
        if (replaced != nullptr) {
            sb_stemmer_delete(replaced);
        }
        found = self->cobj != nullptr;
#ifdef Py_GIL_DISABLED
        // A handle lent before this call goes back to no walk after it (see stemmer_batch.cpp).
        release_spares(self);
        ++self->generation;
        Py_XSETREF(self->algorithm, found ? algorithm.release() : nullptr);
#endif
        if (found) {
            self->cache_limit = cache_limit;
            self->clock = 0;
            self->cache.clear();
        }
    }
    return found ? 0 : raise_algorithm_not_found(bound[0]);
}

// The cache holds only str objects (the stems), which cannot lead back to the instance;
// subclasses add their own instance dict to the traversal.
int stemmer_traverse(PyObject*, visitproc, void*)
{
    // A new member that can hold arbitrary Python objects would have to be visited here, and would
    // need a tp_clear as well, which the type does not define.
    return 0;
}

void stemmer_dealloc(PyObject* op)
{
    PyObject_GC_UnTrack(op);
    StemmerObject* self = as_stemmer(op);
    if (self->cobj != nullptr) {
        sb_stemmer_delete(self->cobj);
    }
#ifdef Py_GIL_DISABLED
    release_spares(self);
    Py_XDECREF(self->algorithm);
#endif
    self->cache.~StemCache();
    Py_TYPE(op)->tp_free(op);
}

// Returns null on both paths. The arguments are bound first, so a call with the wrong ones gets
// the usual argument error and only a well-formed call gets the refusal.
PyObject* refuse_pickling(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames)
{
    BoundArguments bound;
    if (bind_vector(signature, args, nargsf, kwnames, bound) == 0) {
        // The text names a field that Python code never sees; kept on purpose, as callers may
        // match on it.
        PyErr_SetString(PyExc_TypeError,
                        "self.cobj cannot be converted to a Python object for pickling");
    }
    return nullptr;
}

PyObject* reduce_method(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)
{
    return refuse_pickling(reduce_signature, args, nargsf, kwnames);
}

PyObject* setstate_method(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)
{
    return refuse_pickling(setstate_signature, args, nargsf, kwnames);
}

// The first name is the mangled form of __purgeCache inside a class called Radikon. A subclass
// that defines a method under it replaces the purge, because invoke_purge looks the name up on
// instances of subclasses. The row of nulls ends the table.
PyMethodDef stemmer_methods[] = {
    {"_Radikon__purgeCache", as_method_entry(purge_cache_method), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"stemWord", as_method_entry(stem_word_method), METH_FASTCALL | METH_KEYWORDS, stem_word_doc},
    {"stemWords", as_method_entry(stem_words_method), METH_FASTCALL | METH_KEYWORDS,
     stem_words_doc},
    {"__reduce__", as_method_entry(reduce_method), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__setstate__", as_method_entry(setstate_method), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The null after the docstring is the closure pointer, which both accessors ignore.
PyGetSetDef stemmer_properties[] = {
    {"maxCacheSize", get_max_cache_size, set_max_cache_size, max_cache_size_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Gives __init__ its own docstring. The slot wrapper that PyType_Ready creates points at a table
// entry shared with the __init__ of other types, so writing the text there would change theirs
// too; the entry is copied and this one descriptor redirected to the copy. Must run after
// PyType_Ready. The copy has static storage because the descriptor keeps the pointer.
int document_init_slot()
{
    PyRef init = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&stemmer_type), "__init__"));
    if (!init) {
        return -1;
    }
    if (Py_IS_TYPE(init.get(), &PyWrapperDescr_Type)) {
        auto* descriptor = reinterpret_cast<PyWrapperDescrObject*>(init.get());
        // On a repeated call the descriptor already points at the copy, and nothing is left to do.
        if (descriptor->d_base != &init_wrapper) {
            init_wrapper = *descriptor->d_base;
            init_wrapper.doc = init_doc;
            descriptor->d_base = &init_wrapper;
        }
    }
    return 0;
}

}  // namespace

#ifdef Py_GIL_DISABLED
void release_spares(StemmerObject* self)
{
    while (self->spare_count > 0) {
        sb_stemmer_delete(self->spares[--self->spare_count]);
    }
}
#endif

// Subclassing is allowed, which is why the purge distinguishes an exact Radikon from other
// instances. tp_alloc and tp_free are not listed: PyType_Ready fills them in by inheritance, so
// both are usable only after add_stemmer_type has run.
PyTypeObject stemmer_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "Radikon.Radikon",
    .tp_basicsize = sizeof(StemmerObject),
    .tp_itemsize = 0,
    .tp_dealloc = stemmer_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = class_doc,
    .tp_traverse = stemmer_traverse,
    .tp_methods = stemmer_methods,
    .tp_getset = stemmer_properties,
    .tp_init = stemmer_init,
    .tp_new = stemmer_new,
};

int add_stemmer_type(PyObject* module)
{
    if (PyType_Ready(&stemmer_type) < 0 || document_init_slot() < 0) {
        return -1;
    }
    // The interpreter's randomised (or PYTHONHASHSEED-fixed) str hash supplies the seed.
    set_hash_seed(static_cast<std::uint64_t>(PyObject_Hash(texts.module_name)));
    return PyModule_AddObjectRef(module, "Radikon", reinterpret_cast<PyObject*>(&stemmer_type));
}

}  // namespace radikon
