// The stemmed column: Arrow buffers (in mapped_memory.hpp's memory), shared by the result object
// and every array exported from it, and freed by whichever lets go last, on any thread: an Arrow
// consumer may release an array without the interpreter.
#pragma once

#include "arrow_abi.hpp"

#include <atomic>
#include <cstdint>

namespace radikon::columns {

struct Output {
    std::atomic<std::int64_t> references;
    std::int64_t rows;
    std::int64_t null_count;
    bool stems;  // large_list<large_string> of each row's stems, else large_string
    std::int64_t words;  // with stems: the list's child's length
    unsigned char* validity;  // a bit per row, or null when no row is null
    std::int64_t* offsets;  // rows + 1: where each row starts in data, or in the stems
    std::int64_t* word_offsets;  // with stems, words + 1: where each stem starts in data
    unsigned char* data;
};

// A new output with one reference, its buffers null; null when out of memory.
Output* new_output();
void retain(Output* output);
// Frees the output and its buffers with its last reference.
void release(Output* output);

// The output's type as an Arrow schema. Returns 0, or -1 when out of memory.
int export_schema(const Output* output, ArrowSchema* out);
// The output as an Arrow array, which holds a reference to it. Returns 0, or -1 when out of
// memory.
int export_array(Output* output, ArrowArray* out);
// A stream of the output as its one array. Returns 0, or -1 when out of memory.
int export_stream(Output* output, ArrowArrayStream* out);

}  // namespace radikon::columns
