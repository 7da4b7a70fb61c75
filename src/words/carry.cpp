#include "carry.hpp"

#include "utf8.hpp"

namespace radikon::words {

namespace {

// The interpreter's decoder also holds back the first two bytes of a surrogate (ED A0-BF) at
// the end of what it is given, for error handlers that let surrogates through.
bool held_surrogate_start(const unsigned char* bytes, Py_ssize_t count)
{
    return count == 2 && bytes[0] == 0xED && bytes[1] >= 0xA0 && bytes[1] <= 0xBF;
}

struct Carry {
    Py_ssize_t start;
    Py_ssize_t complete;
};

// Reads backwards: first a character cut short at the end (what the decoder holds back), then
// complete, well-formed word characters, as many as there are, but not again through a run the
// caller has read before (bytes[known_start, known_end)): a word longer than a chunk is read
// once, not once for every chunk it goes on in.
Carry carry_start(const unsigned char* bytes, Py_ssize_t size, Py_ssize_t known_start, Py_ssize_t known_end)
{
    Py_ssize_t end = size;
    for (Py_ssize_t lead = size - 1; lead >= 0 && lead >= size - 3; --lead) {
        if (!is_continuation(bytes[lead])) {
            const Py_ssize_t count = size - lead;
            if (sequence_length(bytes[lead]) > count
                && (valid_prefix(bytes + lead, count) || held_surrogate_start(bytes + lead, count))) {
                end = lead;
            }
            break;
        }
    }
    const Py_ssize_t complete = end;
    while (end > 0) {
        if (end == known_end) {
            return {known_start, complete};
        }
        Py_ssize_t lead = end - 1;
        while (lead > 0 && lead > end - 4 && is_continuation(bytes[lead])) {
            --lead;
        }
        const int length = sequence_length(bytes[lead]);
        if (length != end - lead || !valid_prefix(bytes + lead, length)
            || !is_word_character(code_point(bytes + lead, length))) {
            break;
        }
        end = lead;
    }
    return {end, complete};
}

}  // namespace

PyObject* carry_start_of(PyObject*, PyObject* args)
{
    PyObject* data;
    Py_ssize_t known_start, known_end;
    if (!PyArg_ParseTuple(args, "Snn:carry_start", &data, &known_start, &known_end)) {
        return nullptr;
    }
    const Py_ssize_t size = PyBytes_GET_SIZE(data);
    if (known_start < 0 || known_start > known_end || known_end > size) {
        PyErr_SetString(PyExc_ValueError, "carry_start() needs 0 <= known_start <= known_end <= len(data)");
        return nullptr;
    }
    const Carry carry = carry_start(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data)), size,
                                    known_start, known_end);
    return Py_BuildValue("(nn)", carry.start, carry.complete);
}

}  // namespace radikon::words
