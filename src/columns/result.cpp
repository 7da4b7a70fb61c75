/*
 * Gives Python an object that owns one reference to an Output and hands the column to Arrow
 * consumers in capsules. An export call allocates a C struct, lets an exporter of output.hpp fill
 * it, and wraps it in a capsule whose destructor cleans up what nobody took. Exported arrays and
 * streams hold references of their own, so they may outlive the result object.
 */
#include "result.hpp"

#include "common/pyref.hpp"

#include <cstdlib>

namespace radikon::columns {

namespace {

struct ResultObject {
    PyObject_HEAD
    Output* output;
};

Output* output_of(PyObject* self)
{
    return reinterpret_cast<ResultObject*>(self)->output;
}

// The capsules' destructors, as the PyCapsule interface prescribes them: release the struct
// unless a consumer has taken it over (and released or moved it), then free it.
template <typename Struct, const char* name>
void destroy_capsule(PyObject* capsule)
{
    // The name must equal the one given to PyCapsule_New, or the pointer is refused; capsule_of
    // passes one template argument to both. A destructor cannot raise, so an error is only
    // reported.
    auto* exported = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
    if (exported == nullptr) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    release_struct(*exported);
    std::free(exported);
}

// A capsule of a new struct that `fill` fills in. Returns it, or null with an exception set.
template <typename Struct, const char* name, typename Fill>
PyObject* capsule_of(Fill&& fill)
{
    auto* exported = static_cast<Struct*>(std::calloc(1, sizeof(Struct)));
    if (exported == nullptr || fill(exported) < 0) {
        // The exporters write to the struct only once they succeed, so after a failure there is
        // nothing to release, and free accepts the null of a failed calloc.
        std::free(exported);
        return PyErr_NoMemory();
    }
    PyObject* capsule = PyCapsule_New(exported, name, destroy_capsule<Struct, name>);
    if (capsule == nullptr) {
        // By now the struct may hold a reference to the output, which freeing its memory alone
        // would leak.
        release_struct(*exported);
        std::free(exported);
    }
    return capsule;
}

// Both methods take requested_schema=None: the column has one type, which a consumer that asks
// for another converts itself, as the interface allows.
bool parse_requested_schema(const char* method, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"requested_schema", nullptr};
    PyObject* requested = Py_None;
    char format[64];
    // The part after the colon puts the method's name into argument errors. "|O:__arrow_c_array__"
    // takes 20 characters and a NUL, well within 64.
    PyOS_snprintf(format, sizeof format, "|O:%s", method);
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &requested) != 0;
}

PyObject* arrow_c_array(PyObject* self, PyObject* args, PyObject* kwargs)
{
    if (!parse_requested_schema("__arrow_c_array__", args, kwargs)) {
        return nullptr;
    }
    Output* output = output_of(self);
    PyRef schema = PyRef::steal(capsule_of<ArrowSchema, schema_capsule_name>(
        [output](ArrowSchema* out) { return export_schema(output, out); }));
    if (!schema) {
        return nullptr;
    }
    PyRef array = PyRef::steal(capsule_of<ArrowArray, array_capsule_name>(
        [output](ArrowArray* out) { return export_array(output, out); }));
    if (!array) {
        return nullptr;
    }
    // PyTuple_Pack takes references of its own, so those held by `schema` and `array` are still
    // dropped on return.
    return PyTuple_Pack(2, schema.get(), array.get());
}

PyObject* arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs)
{
    if (!parse_requested_schema("__arrow_c_stream__", args, kwargs)) {
        return nullptr;
    }
    Output* output = output_of(self);
    return capsule_of<ArrowArrayStream, stream_capsule_name>(
        [output](ArrowArrayStream* out) { return export_stream(output, out); });
}

Py_ssize_t result_length(PyObject* self)
{
    return static_cast<Py_ssize_t>(output_of(self)->rows);
}

void result_dealloc(PyObject* self)
{
    // An instance of a heap type holds a reference to its type, so the type is read before the
    // object is freed and given up after it.
    PyTypeObject* type = Py_TYPE(self);
    release(output_of(self));
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef result_methods[] = {
    {"__arrow_c_array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arrow_c_array)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("__arrow_c_array__($self, /, requested_schema=None)\n--\n\n"
               "The column as an Arrow array: (schema capsule, array capsule).")},
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arrow_c_stream)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("__arrow_c_stream__($self, /, requested_schema=None)\n--\n\n"
               "The column as an Arrow stream of one array, in a capsule.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot result_slots[] = {
    {Py_tp_doc, const_cast<char*>(PyDoc_STR(
        "A stemmed column: large_string texts, or large_list<large_string> stems, one row per row "
        "of the input, exported through the Arrow PyCapsule interface."))},
    {Py_tp_methods, result_methods},
    {Py_sq_length, reinterpret_cast<void*>(result_length)},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {0, nullptr},
};

}  // namespace

// Python code cannot instantiate the type, so a result comes from new_result with its output set,
// and the methods read it without a null check.
PyType_Spec result_spec = {
    .name = "radikon_text._columns.StemmedColumn",
    .basicsize = sizeof(ResultObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = result_slots,
};

PyObject* new_result(PyTypeObject* type, Output* output)
{
    // tp_alloc also takes the reference to the type that result_dealloc gives up; when it fails,
    // it has set the exception.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        release(output);
        return nullptr;
    }
    reinterpret_cast<ResultObject*>(self)->output = output;
    return self;
}

}  // namespace radikon::columns
