// Start-up of the Radikon extension module: multi-phase initialisation that yields one module
// object per process, in one interpreter per process.
#include "constants.hpp"
#include "common/critical_section.hpp"
#include "functions.hpp"
#include "common/pyref.hpp"
#include "stemmer.hpp"
#include "stemmer_api.hpp"

#include <cstdint>
#include <cstdio>

namespace radikon {

namespace {

// Only the creation and execution steps touch these two records, and the import system runs
// both under its lock for the module's name; no call of the module reads them. The text
// constants, the type and the cache's hash seed are likewise written by the execution step
// alone, before the module that hands them out is returned to anyone.

// The interpreter that imported the module first; -1 until then. Never reset: the static type
// and the constants belong to that interpreter for the life of the process.
std::int64_t importing_interpreter = -1;

// The module whose execution has started: every later import hands out this object.
PyObject* module_record = nullptr;

struct SpecAttribute {
    const char* spec_name;
    const char* module_name;
    bool store_none;
};

constexpr SpecAttribute spec_attributes[] = {
    {"loader", "__loader__", true},
    {"origin", "__file__", true},
    {"parent", "__package__", true},
    {"submodule_search_locations", "__path__", false},
};

int copy_spec_attributes(PyObject* spec, PyObject* module)
{
    PyObject* namespace_dict = PyModule_GetDict(module);
    for (const SpecAttribute& attribute : spec_attributes) {
        PyObject* raw_value;
        const int found = PyObject_GetOptionalAttrString(spec, attribute.spec_name, &raw_value);
        if (found < 0) {
            return -1;
        }
        PyRef value = PyRef::steal(raw_value);
        if (found == 0 || (value.get() == Py_None && !attribute.store_none)) {
            continue;
        }
        if (PyDict_SetItemString(namespace_dict, attribute.module_name, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*)
{
    const std::int64_t interpreter = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (interpreter == -1) {
        return nullptr;
    }
    if (importing_interpreter == -1) {
        importing_interpreter = interpreter;
    }
    else if (importing_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (module_record != nullptr) {
        return Py_NewRef(module_record);
    }
    PyRef name = PyRef::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    PyRef module = PyRef::steal(PyModule_NewObject(name.get()));
    if (!module || copy_spec_attributes(spec, module.get()) < 0) {
        return nullptr;
    }
    return module.release();
}

int warn_on_version_mismatch()
{
    constexpr unsigned long compiled_version = PY_VERSION_HEX >> 16;
    const unsigned long running_version = Py_Version >> 16;
    if (running_version == compiled_version) {
        return 0;
    }
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, "Radikon", "does not match",
                  static_cast<int>(Py_Version >> 24), static_cast<int>((Py_Version >> 16) & 0xFF));
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// Also reachable as plain "Radikon" when loaded under a dotted name, unless that key is taken:
// a second key kept on purpose for callers that import the module by its plain name.
// Returns 1 when it entered the module, 0 when the key was taken, -1 with an exception set.
int register_in_sys_modules(PyObject* module)
{
    PyObject* modules = PyImport_GetModuleDict();
    const int present = PyMapping_HasKeyWithError(modules, texts.module_name);
    if (present != 0) {
        return present < 0 ? -1 : 0;
    }
    return PyObject_SetItem(modules, texts.module_name, module) < 0 ? -1 : 1;
}

// A failed start-up takes back the plain entry it made: the import system removes only the
// entry under the import spec's name, and a later "import Radikon" must not find a half-filled
// module.
void unregister_from_sys_modules()
{
    PyObject* raised = PyErr_GetRaisedException();
    if (PyObject_DelItem(PyImport_GetModuleDict(), texts.module_name) < 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
}

int populate_module(PyObject* module)
{
#ifdef Py_GIL_DISABLED
    PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#endif
    if (warn_on_version_mismatch() < 0 || create_text_constants() < 0) {
        return -1;
    }
    const int registered = register_in_sys_modules(module);
    if (registered < 0) {
        return -1;
    }
    if (add_stemmer_type(module) < 0 ||
        PyModule_AddObjectRef(module, "__docformat__", texts.docformat) < 0 ||
        add_module_functions(module) < 0 || add_stemmer_api(module) < 0) {
        if (registered) {
            unregister_from_sys_modules();
        }
        return -1;
    }
    return 0;
}

int exec_module(PyObject* module)
{
    if (module_record == module) {
        return 0;  // a repeated import or reload of the one module object
    }
    if (module_record != nullptr) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'Radikon' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    module_record = Py_NewRef(module);
    if (populate_module(module) < 0) {
        Py_CLEAR(module_record);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // Each instance guards its state with its own critical section (critical_section.hpp), and
    // the module-wide records are written only while the import lock is held.
    {Py_mod_gil, RADIKON_MOD_GIL},
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "Radikon",
    .m_doc = "Radikon: stemming algorithms from the snowball project.\n\n",
    .m_size = 0,
    .m_methods = no_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace radikon

PyMODINIT_FUNC PyInit_Radikon()
{
    return PyModuleDef_Init(&radikon::module_definition);
}
