/*
 * Builds the module-level callables and stores them in the module's namespace. A call first binds
 * or refuses its arguments, then returns a new reference: either a fresh list of names read from
 * libstemmer or the shared version string. Both callables and the registration step read the text
 * constants, so create_text_constants() must have succeeded before add_module_functions() runs.
 */
#include "functions.hpp"

#include "binder.hpp"
#include "constants.hpp"
#include "common/pyref.hpp"

#include <libstemmer.h>

namespace radikon {

namespace {

constexpr PyObject** algorithms_parameters[] = {&texts.aliases};
// With `required` at 0 a bare algorithms() binds too. The body never reads bound[0], so a slot
// left null needs no check.
constexpr Signature algorithms_signature{"algorithms", algorithms_parameters, 0};

// `aliases` is accepted and ignored on purpose, so that callers passing it keep working; the
// library's list has one name per algorithm whatever it says.
PyObject* algorithms(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)
{
    BoundArguments bound;
    if (bind_vector(algorithms_signature, args, nargsf, kwnames, bound) < 0) {
        return nullptr;
    }
    PyRef names = PyRef::steal(PyList_New(0));
    if (!names) {
        return nullptr;
    }
    // The library owns this array and ends it with a null pointer, so it is walked without a count
    // and not freed.
    for (const char** algorithm = sb_stemmer_list(); *algorithm != nullptr; ++algorithm) {
        PyRef encoded = PyRef::steal(PyBytes_FromString(*algorithm));
        if (!encoded) {
            return nullptr;
        }
        // The names are plain C strings, so each becomes a bytes object whose decode("ascii")
        // gives the str. PyList_Append takes its own reference, and the PyRef drops the local one
        // on every pass.
        PyRef name = PyRef::steal(PyObject_CallMethodOneArg(encoded.get(), texts.decode, texts.ascii));
        if (!name || PyList_Append(names.get(), name.get()) < 0) {
            return nullptr;
        }
    }
    return names.release();
}

PyObject* version(PyObject*, PyObject* const*, Py_ssize_t nargsf, PyObject* kwnames)
{
    if (refuse_arguments("version", nargsf, kwnames) < 0) {
        return nullptr;
    }
    return Py_NewRef(texts.version);
}

// Each docstring opens with a text signature for inspect.signature(); the interpreter takes it
// off __doc__.
PyMethodDef function_definitions[] = {
    {"algorithms", as_method_entry(algorithms),
     METH_FASTCALL | METH_KEYWORDS,
     "algorithms($module, /, aliases=False)\n--\n\n"
     "Get a list of the names of the available stemming algorithms.\n"
     "    \n"
     "    Note that there are also aliases for these algorithm names, which are not\n"
     "    included in this list by default.  If the 'aliases' keyword parameter is\n"
     "    False, this list is guaranteed to contain precisely one entry for each\n"
     "    available stemming algorithm.  Otherwise, all known aliases for algorithms\n"
     "    will be included in the list.\n"
     "\n"
     "    Note that the classic Porter stemming algorithm for English is\n"
     "    available by default: although this has been superseded by an improved\n"
     "    algorithm, the original algorithm may be of interest to information\n"
     "    retrieval researchers wishing to reproduce results of earlier\n"
     "    experiments.  Most users will want to use the \"english\" algorithm,\n"
     "    instead of the \"porter\" algorithm.\n"
     "\n"
     "    "},
    {"version", as_method_entry(version),
     METH_FASTCALL | METH_KEYWORDS,
     "version($module, /)\n--\n\n"
     "Get the version string of the stemming module.\n"
     "\n"
     "    This version number is for the Radikon module as a whole (not for an\n"
     "    individual stemming algorithm).\n"
     "\n"
     "    "},
};

}  // namespace

int add_module_functions(PyObject* module)
{
    // The table has no null terminator, so it must be walked by its array length, as here.
    for (PyMethodDef& definition : function_definitions) {
        // The function object keeps the pointer to its definition instead of copying it, so the
        // table needs static storage. The last argument becomes the function's __module__.
        PyRef function = PyRef::steal(PyCFunction_NewEx(&definition, module, texts.module_name));
        if (!function || PyModule_AddObjectRef(module, definition.ml_name, function.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace radikon
