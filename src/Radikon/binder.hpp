// The one argument binder that every callable of the module runs before it does any work,
// and the conversion of `maxCacheSize` values to a C int.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

namespace radikon {

inline constexpr std::size_t max_parameters = 2;

// A callable's parameters, in declaration order. Each entry points at an interned text
// constant, so the tables can be static although the strings are created at start-up.
// Every parameter may be passed by position or by keyword; the first `required` ones must be.
struct Signature {
    const char* name;  // as it appears in error messages
    std::span<PyObject** const> parameters;
    Py_ssize_t required;
};

// One slot per parameter, living in the caller's frame: binding allocates nothing, and the
// destructor releases whatever was bound on every return path.
struct BoundArguments {
    BoundArguments() = default;
    BoundArguments(const BoundArguments&) = delete;
    BoundArguments& operator=(const BoundArguments&) = delete;
    ~BoundArguments()
    {
        for (PyObject* value : values) {
            Py_XDECREF(value);
        }
    }

    PyObject* operator[](std::size_t index) const { return values[index]; }

    PyObject* values[max_parameters] = {};
};

// The table entry of a METH_FASTCALL | METH_KEYWORDS function.
inline PyCFunction as_method_entry(PyCFunctionFastWithKeywords function)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Vectorcall arguments (METH_FASTCALL | METH_KEYWORDS). Returns 0, or -1 with an exception set.
int bind_vector(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                PyObject* kwnames, BoundArguments& bound);

// tp_init arguments: a tuple and a keyword dict or null. Returns 0, or -1 with an exception set.
int bind_mapping(const Signature& signature, PyObject* args, PyObject* kwargs,
                 BoundArguments& bound);

// For a function that accepts no arguments at all. Returns 0, or -1 with an exception set.
int refuse_arguments(const char* name, Py_ssize_t nargsf, PyObject* kwnames);

// Converts through int or __int__ (never __index__) to a signed 32-bit int. Returns the value,
// or -1 with an exception set; callers tell the two apart with PyErr_Occurred().
int to_c_int(PyObject* object);

}  // namespace radikon
