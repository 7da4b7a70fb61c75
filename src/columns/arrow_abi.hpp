// The Arrow C data interface and C stream interface: the structs as the Arrow project publishes
// them, a stable ABI (https://arrow.apache.org/docs/format/CDataInterface.html), so that columns
// are read and written without any Arrow library.
#pragma once

#include <Python.h>

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"

namespace radikon::columns {

// The names of the PyCapsule interface's capsules.
inline constexpr char schema_capsule_name[] = "arrow_schema";
inline constexpr char array_capsule_name[] = "arrow_array";
inline constexpr char stream_capsule_name[] = "arrow_array_stream";

// Releases what an imported struct owns, when it still owns anything: a released struct has no
// release callback. For owners that must let go on every path.
template <typename Struct>
void release_struct(Struct& imported)
{
    if (imported.release != nullptr) {
        imported.release(&imported);
    }
}

// Releases a struct that another producer exported, with the interpreter: its release callback
// may run Python code (drop the last reference to a Python object), which must not meet, nor
// lose, an exception that is on its way to the caller.
template <typename Struct>
void release_imported(Struct& imported)
{
    if (imported.release != nullptr) {
        PyObject* raised = PyErr_GetRaisedException();
        imported.release(&imported);
        if (raised != nullptr) {
            PyErr_SetRaisedException(raised);
        }
    }
}

// An imported struct, released when its owner goes.
template <typename Struct>
class Imported {
public:
    Imported() = default;
    Imported(const Imported&) = delete;
    Imported& operator=(const Imported&) = delete;
    ~Imported() { release_imported(value); }

    Struct value{};
};

}  // namespace radikon::columns
