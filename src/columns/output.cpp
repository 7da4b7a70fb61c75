/*
 * Shares one stemmed column, without copying it, among the arrays and streams exported from it.
 * The exporters fill Arrow C structs whose buffer pointers lead straight into the Output's memory,
 * so an array or stream takes a reference through retain and its release callback gives it back.
 * That reference, and the tables Arrow points to, lie in a heap block behind the struct's
 * private_data. Schemas take no reference.
 */
#include "output.hpp"

#include "mapped_memory.hpp"

#include <cerrno>
#include <cstdlib>
#include <new>

namespace radikon::columns {

Output* new_output()
{
    // calloc reports failure as null instead of throwing; release() pairs it with a destructor
    // call and std::free, not delete.
    void* memory = std::calloc(1, sizeof(Output));
    if (memory == nullptr) {
        return nullptr;
    }
    Output* output = new (memory) Output{};
    output->references.store(1, std::memory_order_relaxed);
    return output;
}

void retain(Output* output)
{
    // Relaxed is enough, as the caller already holds a reference that keeps the count above zero.
    output->references.fetch_add(1, std::memory_order_relaxed);
}

void release(Output* output)
{
    // fetch_sub returns the count before it, so 1 means this was the last reference.
    // Acquire-release makes what other threads did with the buffers happen before they are freed
    // here.
    if (output->references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    MappedMemory::free(output->validity);
    MappedMemory::free(output->offsets);
    MappedMemory::free(output->word_offsets);
    MappedMemory::free(output->data);
    output->~Output();
    std::free(output);
}

namespace {

// --- Schemas: static texts, and a child for the list ---

struct SchemaHolder {
    ArrowSchema child;
    ArrowSchema* children[1];
};

void release_schema(ArrowSchema* schema)
{
    auto* holder = static_cast<SchemaHolder*>(schema->private_data);
    if (holder != nullptr) {
        release_struct(holder->child);
        std::free(holder);
    }
    schema->release = nullptr;
}

void release_child_schema(ArrowSchema* schema)
{
    // The child owns nothing: its texts are literals and release_schema frees the holder, so its
    // release is only marked.
    schema->release = nullptr;
}

// --- Arrays: a reference to the output, and the buffer table ---

struct ArrayHolder {
    Output* output;
    const void* buffers[3];
    ArrowArray child;  // with stems: the strings of the list
    ArrowArray* children[1];
};

ArrayHolder* new_holder(Output* output)
{
    // Zeroed, so that a text array's unused child has a null release, Arrow's mark for a released
    // struct.
    auto* holder = static_cast<ArrayHolder*>(std::calloc(1, sizeof(ArrayHolder)));
    if (holder != nullptr) {
        retain(output);
        holder->output = output;
    }
    return holder;
}

void release_array(ArrowArray* array)
{
    auto* holder = static_cast<ArrayHolder*>(array->private_data);
    // A child moved out by the consumer is released on its own.
    release_struct(holder->child);
    release(holder->output);
    std::free(holder);
    // For a child, this struct lies in the parent's holder, not in the one just freed, so the
    // write is still valid.
    array->release = nullptr;
}

// The strings of `count` values at `offsets` into the output's data, without nulls.
int export_strings(Output* output, std::int64_t count, std::int64_t null_count, const unsigned char* validity,
                   const std::int64_t* offsets, ArrowArray* out)
{
    ArrayHolder* holder = new_holder(output);
    if (holder == nullptr) {
        return -1;
    }
    holder->buffers[0] = validity;
    holder->buffers[1] = offsets;
    holder->buffers[2] = output->data;
    *out = ArrowArray{count, null_count, 0, 3, 0, holder->buffers, nullptr, nullptr, release_array, holder};
    return 0;
}

// --- The stream: one array, then the end ---

struct StreamState {
    Output* output;
    bool given;
};

int stream_schema(ArrowArrayStream* stream, ArrowSchema* out)
{
    return export_schema(static_cast<StreamState*>(stream->private_data)->output, out) == 0 ? 0 : ENOMEM;
}

int stream_next(ArrowArrayStream* stream, ArrowArray* out)
{
    auto* state = static_cast<StreamState*>(stream->private_data);
    if (state->given) {
        out->release = nullptr;
        return 0;
    }
    if (export_array(state->output, out) != 0) {
        return ENOMEM;
    }
    // Set only after success, so that a call that ran out of memory can be repeated.
    state->given = true;
    return 0;
}

const char* stream_error(ArrowArrayStream*)
{
    return nullptr;
}

void release_stream(ArrowArrayStream* stream)
{
    auto* state = static_cast<StreamState*>(stream->private_data);
    release(state->output);
    std::free(state);
    stream->release = nullptr;
}

}  // namespace

int export_schema(const Output* output, ArrowSchema* out)
{
    if (!output->stems) {
        *out = ArrowSchema{"U", "", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr, release_schema, nullptr};
        return 0;
    }
    auto* holder = static_cast<SchemaHolder*>(std::calloc(1, sizeof(SchemaHolder)));
    if (holder == nullptr) {
        return -1;
    }
    holder->child = ArrowSchema{"U", "item", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr, release_child_schema, nullptr};
    // Points into the holder rather than into `out`, which a consumer may move by copying its
    // bytes.
    holder->children[0] = &holder->child;
    *out = ArrowSchema{"+L", "", nullptr, ARROW_FLAG_NULLABLE, 1, holder->children, nullptr, release_schema, holder};
    return 0;
}

// With stems "run", "jump" in one row and "go" in the next, rows is 2, words is 3, offsets are 0,
// 2, 3 and word_offsets 0, 3, 7, 9: the outer offsets count stems, the inner ones bytes.
int export_array(Output* output, ArrowArray* out)
{
    if (!output->stems) {
        return export_strings(output, output->rows, output->null_count, output->validity, output->offsets, out);
    }
    ArrayHolder* holder = new_holder(output);
    if (holder == nullptr) {
        return -1;
    }
    if (export_strings(output, output->words, 0, nullptr, output->word_offsets, &holder->child) != 0) {
        // No release callback knows of this holder yet, so its reference is dropped by hand.
        release(output);
        std::free(holder);
        return -1;
    }
    holder->children[0] = &holder->child;
    holder->buffers[0] = output->validity;
    holder->buffers[1] = output->offsets;
    *out = ArrowArray{output->rows, output->null_count, 0, 2, 1, holder->buffers, holder->children, nullptr,
                      release_array, holder};
    return 0;
}

int export_stream(Output* output, ArrowArrayStream* out)
{
    auto* state = static_cast<StreamState*>(std::calloc(1, sizeof(StreamState)));
    if (state == nullptr) {
        return -1;
    }
    retain(output);
    state->output = output;
    *out = ArrowArrayStream{stream_schema, stream_next, stream_error, release_stream, state};
    return 0;
}

}  // namespace radikon::columns
