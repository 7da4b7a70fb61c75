// Owner of one strong reference, so that every early return releases it.
#pragma once

#include <Python.h>

#include <utility>

namespace radikon {

class PyRef {
public:
    PyRef() = default;
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(other.release()) {}
    PyRef& operator=(PyRef&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    // Takes over a reference that the caller owns (a new reference, or null after a failure).
    static PyRef steal(PyObject* object) { return PyRef(object); }
    // Adds a reference of its own to an object the caller only borrows.
    static PyRef borrow(PyObject* object) { return PyRef(Py_XNewRef(object)); }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // Hands the reference to the caller, who must release it.
    PyObject* release() { return std::exchange(object_, nullptr); }

    // Takes over `object` (a reference the caller owns) and then releases the previous one.
    void reset(PyObject* object = nullptr)
    {
        PyObject* previous = std::exchange(object_, object);
        Py_XDECREF(previous);
    }

private:
    explicit PyRef(PyObject* object) : object_(object) {}

    PyObject* object_ = nullptr;
};

}  // namespace radikon
