#include "utf8.hpp"

#include "common/short_bytes.hpp"

#include <cstdint>

namespace radikon::words {

namespace {

Py_ssize_t valid_length(const unsigned char* bytes, Py_ssize_t size)
{
    Py_ssize_t position = 0;
    while (position < size) {
        // ASCII, the bulk of most text, eight bytes at a time.
        while (position + 8 <= size && (load_eight(bytes + position) & 0x8080808080808080ULL) == 0) {
            position += 8;
        }
        if (position == size) {
            break;
        }
        // Then characters of two bytes, the most common after ASCII, the short way.
        while (position + 2 <= size && static_cast<unsigned char>(bytes[position] - 0xC2) < 0xE0 - 0xC2
               && is_continuation(bytes[position + 1])) {
            position += 2;
        }
        if (position == size) {
            break;
        }
        const int length = well_formed_length(bytes + position, size - position);
        if (length == 0) {
            break;
        }
        position += length;
    }
    return position;
}

}  // namespace

PyObject* valid_utf8_length(PyObject*, PyObject* data)
{
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    const Py_ssize_t length = valid_length(static_cast<const unsigned char*>(view.buf), view.len);
    PyBuffer_Release(&view);
    return PyLong_FromSsize_t(length);
}

}  // namespace radikon::words
