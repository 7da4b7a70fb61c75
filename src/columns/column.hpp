// The column to stem, as rows of UTF-8 bytes: the chunks of an Arrow array or stream, read in
// place (the importer's memory, held until the column goes), or a Python sequence's strings,
// copied once into memory of the column's own. Read by the threads without the interpreter.
#pragma once

#include "arrow_abi.hpp"
#include "common/growing_array.hpp"
#include "common/word_scan.hpp"

#include <Python.h>

#include <cstdint>

namespace radikon::columns {

// A validity bitmap from some bit on; no bitmap: every row is valid.
struct Validity {
    const unsigned char* bits;
    std::int64_t offset;

    bool valid(std::int64_t row) const
    {
        const std::int64_t bit = offset + row;
        return bits == nullptr || ((bits[bit >> 3] >> (bit & 7)) & 1) != 0;
    }
};

enum class Layout { offsets32, offsets64, views };

// What reading a row found.
enum class Row { value, null, malformed };

// One chunk's strings: rows [0, length), each null when either validity says so (a struct's and
// its strings' own).
struct Chunk {
    std::int64_t length;
    Validity outer, inner;
    Layout layout;
    std::int64_t offset;  // the strings' first row
    const void* positions;  // the offsets (of 32 or 64 bits) or the views
    const unsigned char* data;  // the bytes the offsets point into
    const unsigned char* const* variadic;  // the buffers the views point into
    const std::int64_t* variadic_sizes;
    std::int64_t variadic_count;
    // With offsets: where the data ends, by the last offset.
    const unsigned char* data_end;

    // Row `row`: its text, and how far past it bytes may be read.
    Row read(std::int64_t row, Utf8& text, const unsigned char*& readable) const;

    // The bytes of `count` rows from `first` on, by their offsets or views (0 where those do not
    // say), which the rows' output is about as large as.
    std::int64_t bytes(std::int64_t first, std::int64_t count) const;
};

class Column {
public:
    Column() = default;
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column();

    // Reads `source` (an Arrow PyCapsule exporter, or a sequence of str and None). Returns 0, or
    // -1 with an exception set.
    int read(PyObject* source);

    std::int64_t rows() const { return rows_; }
    Py_ssize_t chunk_count() const { return chunks_.size(); }
    const Chunk& chunk(Py_ssize_t index) const { return chunks_[index]; }

private:
    int read_stream(PyObject* capsule);
    int read_array(PyObject* schema_capsule, PyObject* array_capsule);
    int add_chunk(const ArrowSchema& schema, Layout layout, ArrowArray& array);
    int read_sequence(PyObject* source);

    GrowingArray<Chunk> chunks_;
    std::int64_t rows_ = 0;
    // What the column holds on to: the imported arrays, released when it goes.
    GrowingArray<ArrowArray> arrays_;
    // A sequence's strings: their UTF-8, where each one starts and ends in it, and a bit per row
    // that is clear for None.
    GrowingArray<unsigned char> bytes_;
    GrowingArray<std::int64_t> ends_;
    GrowingArray<unsigned char> validity_;
};

}  // namespace radikon::columns
