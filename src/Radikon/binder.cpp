#include "binder.hpp"

#include "common/pyref.hpp"

#include <climits>
#include <cstring>

namespace radikon {

namespace {

Py_ssize_t parameter_count(const Signature& signature)
{
    return static_cast<Py_ssize_t>(signature.parameters.size());
}

// With two parameters of which one is required, 0 given reads "at least 1 positional argument (0
// given)" and 3 given reads "at most 2 positional arguments (3 given)". "exactly" remains when all
// parameters are required.
int raise_count_error(const Signature& signature, Py_ssize_t given)
{
    const Py_ssize_t maximum = parameter_count(signature);
    const char* qualifier = "exactly";
    Py_ssize_t expected = maximum;
    if (signature.required != maximum) {
        if (given < signature.required) {
            qualifier = "at least";
            expected = signature.required;
        }
        else {
            qualifier = "at most";
        }
    }
    // The precision of 8 just fits "at least", the longest qualifier.
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 signature.name, qualifier, expected, expected == 1 ? "" : "s", given);
    return -1;
}

// The positional count is judged before any keyword is looked at.
int check_positional_count(const Signature& signature, Py_ssize_t nargs, Py_ssize_t nkeywords)
{
    // Too few positionals is final only without keywords, since keywords may still fill the rest.
    // Too many is an error either way.
    if (nargs > parameter_count(signature) || (nkeywords == 0 && nargs < signature.required)) {
        return raise_count_error(signature, nargs);
    }
    return 0;
}

// A missing required argument is reported as a positional count.
int check_required_bound(const Signature& signature, Py_ssize_t nargs, const BoundArguments& bound)
{
    for (Py_ssize_t index = 0; index < signature.required; ++index) {
        // Slots below `nargs` are already filled, so an empty one here means `nargs` < `required`,
        // and the message says "at least" or "exactly", never "at most".
        if (bound.values[index] == nullptr) {
            return raise_count_error(signature, nargs);
        }
    }
    return 0;
}

// Returns 1 when `keyword` names `parameter`, 0 when not, -1 with an exception set. A keyword
// written in source is the interned parameter object itself; other exact strings compare by
// their cached hash first. A str subclass takes part with its own __eq__.
int names_parameter(PyObject* keyword, PyObject* parameter)
{
    if (keyword == parameter) {
        return 1;
    }
    if (!PyUnicode_CheckExact(keyword)) {
        return PyObject_RichCompareBool(parameter, keyword, Py_EQ);
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(keyword);
    const int kind = PyUnicode_KIND(keyword);
    // Equal hashes do not prove equal text, so the characters are compared too. Length and kind
    // must match first, as they set how many bytes memcmp reads from both: 3 characters of kind 2
    // make 6 bytes.
    return PyObject_Hash(keyword) == PyObject_Hash(parameter) &&
           length == PyUnicode_GET_LENGTH(parameter) && kind == PyUnicode_KIND(parameter) &&
           std::memcmp(PyUnicode_DATA(keyword), PyUnicode_DATA(parameter),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

// Looks for the parameter named `keyword` among those at `begin` up to `end`. Stores its index,
// or -1 when none matches, in `found`. Returns 0, or -1 with an exception set.
int find_parameter(const Signature& signature, Py_ssize_t begin, Py_ssize_t end, PyObject* keyword,
                   Py_ssize_t& found)
{
    for (Py_ssize_t index = begin; index < end; ++index) {
        const int match = names_parameter(keyword, *signature.parameters[index]);
        // A failed comparison (-1) also stops the search and sets `found`, so callers must test
        // the status before they use the index.
        if (match != 0) {
            found = index;
            return match < 0 ? -1 : 0;
        }
    }
    found = -1;
    return 0;
}

// `keyword` names no parameter that is still free: it either repeats a positional argument
// or names nothing at all. Always returns -1 with an exception set.
int raise_keyword_error(const Signature& signature, Py_ssize_t nargs, PyObject* keyword)
{
    Py_ssize_t positional;
    // Only the slots taken by position are searched: a match there means the argument was given
    // twice.
    if (find_parameter(signature, 0, nargs, keyword, positional) < 0) {
        return -1;
    }
    const char* format = positional >= 0 ? "%s() got multiple values for keyword argument '%U'"
                                         : "%s() got an unexpected keyword argument '%U'";
    PyErr_Format(PyExc_TypeError, format, signature.name, keyword);
    return -1;
}

void bind_positional(PyObject* const* args, Py_ssize_t nargs, BoundArguments& bound)
{
    for (Py_ssize_t index = 0; index < nargs; ++index) {
        // The slot needs its own reference because the caller's array is only borrowed, while
        // BoundArguments releases what it holds.
        bound.values[index] = Py_NewRef(args[index]);
    }
}

// Runs when the dict holds a key that took no parameter: reports the first such key in the
// dict's own order. Returns -1 with an exception set, or 0 if the dict changed meanwhile.
int report_stray_keyword(const Signature& signature, Py_ssize_t nargs, PyObject* kwargs)
{
    int status = 0;
    // The macro pair opens and closes a block and, on free-threaded builds, holds the dict's lock.
    // A return between them would skip the release, so the outcome leaves through `status`.
    Py_BEGIN_CRITICAL_SECTION(kwargs);
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (status == 0 && PyDict_Next(kwargs, &position, &key, &value)) {
        Py_INCREF(key);  // a str subclass's __eq__ may change the dict
        Py_ssize_t found;
        status = find_parameter(signature, nargs, parameter_count(signature), key, found);
        if (status == 0 && found < 0) {
            status = raise_keyword_error(signature, nargs, key);
        }
        Py_DECREF(key);
    }
    Py_END_CRITICAL_SECTION();
    return status;
}

}  // namespace

int bind_vector(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                PyObject* kwnames, BoundArguments& bound)
{
    // `nargsf` may carry the vectorcall offset flag in its top bit; the macro strips it to give
    // the plain count.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkeywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (check_positional_count(signature, nargs, nkeywords) < 0) {
        return -1;
    }
    bind_positional(args, nargs, bound);
    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", signature.name);
            return -1;
        }
        Py_ssize_t found;
        // The search starts at `nargs`, so a keyword that repeats a positional is not found here
        // and gets the "multiple values" error below.
        if (find_parameter(signature, nargs, parameter_count(signature), keyword, found) < 0) {
            return -1;
        }
        if (found < 0) {
            return raise_keyword_error(signature, nargs, keyword);
        }
        // Keyword values follow the positionals in `args`: with `nargs` 1, the first keyword's
        // value is args[1]. Should two keywords match one parameter, as a str subclass's __eq__
        // allows, the later value replaces the earlier and the old reference is released.
        Py_XSETREF(bound.values[found], Py_NewRef(args[nargs + k]));
    }
    return check_required_bound(signature, nargs, bound);
}

// Works the other way round from bind_vector: each free parameter is looked up in the dict, and
// the keys are walked only if some remain unclaimed.
int bind_mapping(const Signature& signature, PyObject* args, PyObject* kwargs,
                 BoundArguments& bound)
{
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkeywords = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    if (check_positional_count(signature, nargs, nkeywords) < 0) {
        return -1;
    }
    bind_positional(PySequence_Fast_ITEMS(args), nargs, bound);
    // This also covers a null `kwargs`, which must not reach the dict calls below.
    if (nkeywords == 0) {
        return check_required_bound(signature, nargs, bound);
    }
    if (!PyArg_ValidateKeywordArguments(kwargs)) {
        return -1;
    }
    Py_ssize_t taken = 0;
    for (Py_ssize_t index = nargs; index < parameter_count(signature) && taken < nkeywords;
         ++index) {
        // Returns 1 and stores a new reference when the key is present, or 0 and stores null when
        // absent, so the result doubles as the count to add.
        const int found = PyDict_GetItemRef(kwargs, *signature.parameters[index],
                                            &bound.values[index]);
        if (found < 0) {
            return -1;
        }
        taken += found;
    }
    // For two free parameters and the keys of one of them plus an unknown name, `taken` is 1 of 2
    // and the scan names the stray key.
    if (taken < nkeywords && report_stray_keyword(signature, nargs, kwargs) < 0) {
        return -1;
    }
    return check_required_bound(signature, nargs, bound);
}

int refuse_arguments(const char* name, Py_ssize_t nargsf, PyObject* kwnames)
{
    // Keywords are judged first, so a call with both kinds gets the keyword message. An empty
    // `kwnames` tuple counts as none.
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", name, "takes no keyword arguments");
        return -1;
    }
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", name, "takes no arguments",
                     nargs);
        return -1;
    }
    return 0;
}

int to_c_int(PyObject* object)
{
    PyRef converted;
    if (!PyLong_Check(object)) {
        PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
        if (number == nullptr || number->nb_int == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return -1;
        }
        converted = PyRef::steal(number->nb_int(object));
        if (!converted) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_TypeError, "an integer is required");
            }
            return -1;
        }
        PyTypeObject* result_type = Py_TYPE(converted.get());
        if (!PyLong_Check(converted.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         result_type->tp_name);
            return -1;
        }
        if (!PyLong_CheckExact(converted.get()) &&
            PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             result_type->tp_name) < 0) {
            return -1;
        }
        object = converted.get();
    }
    // The range this function words its own refusal for is a 64-bit integer's, which a C long
    // is not everywhere; past it, the interpreter's conversion to a C long, which fails there
    // on every platform, says what is wrong in its own words.
    int overflow;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow != 0) {
        (void)PyLong_AsLong(object);
        return -1;
    }
    if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    return static_cast<int>(value);
}

}  // namespace radikon
