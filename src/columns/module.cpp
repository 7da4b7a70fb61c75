// radikon_text._columns: whole columns of texts stemmed at once, read through the Arrow C data
// interface (or from a sequence of str), on several threads, without a Python object per row or
// word. It stems with the libstemmer of the Radikon extension, which lends its functions in a
// capsule (common/stemmer_api.hpp).
#include "column.hpp"
#include "common/critical_section.hpp"
#include "common/hash.hpp"
#include "common/pyref.hpp"
#include "common/stemmer_api.hpp"
#include "engine.hpp"
#include "result.hpp"

#include <climits>
#include <cstdint>
#include <string_view>

namespace radikon::columns {

namespace {

struct ModuleState {
    PyObject* result_type;
    const StemmerApi* api;
};

ModuleState* state_of(PyObject* module)
{
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

// Threads past this many would find no block to take.
constexpr long most_threads = 1 << 12;

// Reads the arguments other than the column into `settings`. Returns 0, or -1 with an exception
// set.
int read_settings(PyObject* const* args, Settings& settings, PyRef& name)
{
    PyObject* algorithm = args[1];
    PyObject* output = args[2];
    PyObject* threads = args[4];
    const bool text = PyUnicode_Check(output) && PyUnicode_CompareWithASCIIString(output, "text") == 0;
    settings.stems = PyUnicode_Check(output) && PyUnicode_CompareWithASCIIString(output, "stems") == 0;
    if (!text && !settings.stems) {
        PyErr_Format(PyExc_ValueError, "stem_column() output must be 'text' or 'stems', not %R", output);
        return -1;
    }
    if (!PyLong_Check(threads)) {
        PyErr_Format(PyExc_TypeError, "stem_column() threads must be int, not %.200s", Py_TYPE(threads)->tp_name);
        return -1;
    }
    int overflow;
    const long count = PyLong_AsLongAndOverflow(threads, &overflow);
    if (count == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (overflow < 0 || (overflow == 0 && count < 1)) {
        PyErr_Format(PyExc_ValueError, "stem_column() threads must be at least 1, not %R", threads);
        return -1;
    }
    settings.threads = static_cast<int>(overflow > 0 || count > most_threads ? most_threads : count);
    const int lower = PyObject_IsTrue(args[3]);
    if (lower < 0) {
        return -1;
    }
    settings.lower = lower != 0;
    if (!PyUnicode_Check(algorithm)) {
        PyErr_Format(PyExc_TypeError, "stem_column() algorithm must be str, not %.200s", Py_TYPE(algorithm)->tp_name);
        return -1;
    }
    // As Radikon.Radikon names it: the library reads the name up to a NUL.
    name = PyRef::steal(PyUnicode_AsASCIIString(algorithm));
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            return -1;
        }
        PyErr_Clear();
    }
    settings.algorithm = name ? PyBytes_AS_STRING(name.get()) : nullptr;
    return 0;
}

PyObject* stem_column_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs)
{
    if (nargs != 5) {
        PyErr_Format(PyExc_TypeError, "stem_column() takes 5 arguments (source, algorithm, output, lower, threads), "
                                      "not %zd", nargs);
        return nullptr;
    }
    ModuleState* state = state_of(module);
    Settings settings{};
    settings.api = state->api;
    PyRef name;
    if (read_settings(args, settings, name) < 0) {
        return nullptr;
    }
    // The algorithm is checked before the column is read: a handle for this thread.
    Stemmer* stemmer = settings.algorithm != nullptr ? settings.api->create(settings.algorithm, "UTF_8") : nullptr;
    if (stemmer == nullptr) {
        PyErr_Format(PyExc_ValueError, "Stemming algorithm '%S' not found", args[1]);
        return nullptr;
    }
    Column column;
    if (column.read(args[0]) < 0) {
        settings.api->destroy(stemmer);
        return nullptr;
    }
    Output* output = stem_column(column, settings, stemmer);
    if (output == nullptr) {
        return nullptr;
    }
    return new_result(reinterpret_cast<PyTypeObject*>(state->result_type), output);
}

PyMethodDef functions[] = {
    {"stem_column", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stem_column_function)), METH_FASTCALL,
     PyDoc_STR("stem_column(source, algorithm, output, lower, threads, /)\n--\n\n"
               "The column `source` stemmed with `algorithm` on `threads` threads: with output 'text', each "
               "row with its words replaced by their stems; with 'stems', each row's stems. With lower, each "
               "word is lower-cased on its own first. A null row stays null.")},
    {nullptr, nullptr, 0, nullptr},
};

int execute(PyObject* module)
{
    if (seed_hash_from("radikon_text._columns") < 0) {
        return -1;
    }
    ModuleState* state = state_of(module);
    state->api = static_cast<const StemmerApi*>(PyCapsule_Import(stemmer_api_capsule, 0));
    if (state->api == nullptr) {
        return -1;
    }
    if (state->api->size < sizeof(StemmerApi)) {
        PyErr_SetString(PyExc_ImportError, "radikon_text._columns needs a newer Radikon extension");
        return -1;
    }
    state->result_type = PyType_FromModuleAndSpec(module, &result_spec, nullptr);
    if (state->result_type == nullptr) {
        return -1;
    }
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(state->result_type));
}

int traverse(PyObject* module, visitproc visit, void* arg)
{
    Py_VISIT(state_of(module)->result_type);
    return 0;
}

int clear(PyObject* module)
{
    Py_CLEAR(state_of(module)->result_type);
    return 0;
}

void free_module(void* module)
{
    clear(static_cast<PyObject*>(module));
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(execute)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    // A call shares nothing with another; its threads touch no Python object.
    {Py_mod_gil, RADIKON_MOD_GIL},
    {0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "radikon_text._columns",
    .m_doc = PyDoc_STR("Columns of texts stemmed at once, through the Arrow C data interface, on several threads."),
    .m_size = sizeof(ModuleState),
    .m_methods = functions,
    .m_slots = slots,
    .m_traverse = traverse,
    .m_clear = clear,
    .m_free = free_module,
};

}  // namespace

}  // namespace radikon::columns

PyMODINIT_FUNC PyInit__columns()
{
    return PyModuleDef_Init(&radikon::columns::definition);
}
