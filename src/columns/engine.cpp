#include "engine.hpp"

#include "common/hash.hpp"
#include "common/memory.hpp"
#include "common/short_bytes.hpp"
#include "lower.hpp"
#include "mapped_memory.hpp"
#include "stem_table.hpp"
#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace radikon::columns {

namespace {

enum Failure : int { no_failure, out_of_memory, malformed_row, word_too_long };

// Rows of one chunk, and what they become: offsets from 0 (a row's start in data, or with stems
// in the stems), each stem's start in data (with stems), the bytes.
struct Block {
    Py_ssize_t chunk;
    std::int64_t first;
    std::int64_t count;
    std::int64_t nulls;
    GrowingArray<std::int64_t, MappedMemory> offsets;
    GrowingArray<std::int64_t, MappedMemory> word_offsets;
    GrowingArray<unsigned char, MappedMemory> data;
    // Where the block's rows, stems and bytes go in the output.
    std::int64_t row_base, word_base, data_base;
};

struct Job {
    const Column& column;
    const Settings& settings;
    Block* blocks;
    Py_ssize_t block_count;
    std::atomic<Py_ssize_t> next{0};
    std::atomic<int> failure{no_failure};
    std::atomic<Stemmer*> spare;  // the caller's handle, for the first thread that takes it
    Output* output;

    // No more threads than blocks: one without a block would only start and stop.
    int threads() const
    {
        return static_cast<int>(std::min<Py_ssize_t>(settings.threads, std::max<Py_ssize_t>(block_count, 1)));
    }

    void fail(int why)
    {
        int expected = no_failure;
        failure.compare_exchange_strong(expected, why);
    }

    // The next block for a thread to take, or null when none is left or the work has failed.
    Block* take()
    {
        if (failure.load(std::memory_order_relaxed) != no_failure) {
            return nullptr;
        }
        const Py_ssize_t index = next.fetch_add(1, std::memory_order_relaxed);
        return index < block_count ? &blocks[index] : nullptr;
    }
};

// A thread's table of the words it has met is emptied before a row once it is this large, so
// that a column of ever new words (identifiers, hashes) does not keep them all.
constexpr Py_ssize_t kept_bytes = Py_ssize_t{64} << 20;

// Bytes added to the end of a block's data through a pointer into room asked for ahead, which
// costs a comparison a piece where appending would cost a call's bookkeeping.
class Writer {
public:
    explicit Writer(GrowingArray<unsigned char, MappedMemory>& data) : data_(data) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { data_.commit(out_ - first_); }

    // Room for `size` more bytes. Returns false when out of memory.
    [[gnu::always_inline]] bool room(std::size_t size)
    {
        if (static_cast<std::size_t>(stop_ - out_) >= size) {
            return true;
        }
        data_.commit(out_ - first_);
        const auto wanted = static_cast<Py_ssize_t>(std::max<std::size_t>(size, 4096));
        first_ = out_ = data_.reserve(std::max(wanted, data_.capacity() - data_.size()));
        if (out_ == nullptr) {
            first_ = stop_ = nullptr;
            return false;
        }
        stop_ = first_ + (data_.capacity() - data_.size());
        return true;
    }

    // Writes bytes, in room that room() gave.
    [[gnu::always_inline]] void put(const unsigned char* bytes, std::size_t size)
    {
        if (size == 1) {
            *out_ = *bytes;
        }
        else {
            copy_bytes(out_, bytes, size);
        }
        out_ += size;
    }

    // The size of the data with what is written.
    Py_ssize_t size() const { return data_.size() + (out_ - first_); }

private:
    GrowingArray<unsigned char, MappedMemory>& data_;
    unsigned char* first_ = nullptr;  // where the room starts, at the data's end
    unsigned char* out_ = nullptr;
    unsigned char* stop_ = nullptr;
};

class Worker {
public:
    Worker(const Job& job, Stemmer* stemmer) : job_(job), api_(*job.settings.api), stemmer_(stemmer) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { api_.destroy(stemmer_); }

    int stem_block(Block& block)
    {
        const Chunk& chunk = job_.column.chunk(block.chunk);
        const bool stems = job_.settings.stems;
        if (block.offsets.append(0) < 0 || (stems && block.word_offsets.append(0) < 0)) {
            return out_of_memory;
        }
        for (std::int64_t row = block.first; row < block.first + block.count; ++row) {
            if (known_.bytes() > kept_bytes) {
                known_.clear();
            }
            Utf8 text;
            const unsigned char* readable;
            const Row kind = chunk.read(row, text, readable);
            if (kind == Row::malformed) {
                return malformed_row;
            }
            if (kind == Row::null) {
                ++block.nulls;
            }
            else if (const int failure = stem_row(text, readable, block); failure != no_failure) {
                return failure;
            }
            const std::int64_t end = stems ? block.word_offsets.size() - 1 : block.data.size();
            if (block.offsets.append(end) < 0) {
                return out_of_memory;
            }
        }
        return no_failure;
    }

private:
    // The text with each word replaced by its stem, or the stems alone.
    int stem_row(Utf8 text, const unsigned char* readable, Block& block)
    {
        const bool stems = job_.settings.stems;
        Writer out(block.data);
        WordCursor words(text, readable);
        Py_ssize_t start, end, kept = 0;  // the text before `kept` is written
        while (words.next(start, end)) {
            std::string_view stem;
            if (const int failure = stem_of({reinterpret_cast<const char*>(text.data + start), static_cast<std::size_t>(end - start)}, stem);
                failure != no_failure) {
                return failure;
            }
            const auto between = static_cast<std::size_t>(stems ? 0 : start - kept);
            if (!out.room(between + stem.size())) {
                return out_of_memory;
            }
            if (between > 0) {
                out.put(text.data + kept, between);
            }
            out.put(reinterpret_cast<const unsigned char*>(stem.data()), stem.size());
            if (stems && block.word_offsets.append(out.size()) < 0) {
                return out_of_memory;
            }
            kept = end;
        }
        const auto rest = static_cast<std::size_t>(stems ? 0 : text.length - kept);
        if (rest > 0) {
            if (!out.room(rest)) {
                return out_of_memory;
            }
            out.put(text.data + kept, rest);
        }
        return no_failure;
    }

    // The stem of a word: from the table when the thread has met the word before, else from the
    // library (lower-cased first when asked), then kept.
    int stem_of(std::string_view word, std::string_view& stem)
    {
        const std::uint64_t hash = hash_bytes(reinterpret_cast<const unsigned char*>(word.data()), word.size());
        if (known_.find(word, hash, stem)) {
            return no_failure;
        }
        bool failed = false;
        const std::string_view lowered = job_.settings.lower ? lower_word(word, scratch_, failed) : word;
        if (failed) {
            return out_of_memory;
        }
        if (lowered.size() > INT_MAX) {
            return word_too_long;
        }
        const unsigned char* stemmed =
            api_.stem(stemmer_, reinterpret_cast<const unsigned char*>(lowered.data()), static_cast<int>(lowered.size()));
        if (stemmed == nullptr) {
            return out_of_memory;
        }
        const std::string_view found(reinterpret_cast<const char*>(stemmed), static_cast<std::size_t>(api_.length(stemmer_)));
        return known_.add(word, hash, found, stem) < 0 ? out_of_memory : no_failure;
    }

    const Job& job_;
    const StemmerApi& api_;
    Stemmer* stemmer_;
    StemTable known_;
    GrowingArray<unsigned char, RawMemory> scratch_;
};

void stem_blocks(void* context)
{
    Job& job = *static_cast<Job*>(context);
    Stemmer* stemmer = job.spare.exchange(nullptr);
    if (stemmer == nullptr) {
        stemmer = job.settings.api->create(job.settings.algorithm, "UTF_8");
        if (stemmer == nullptr) {
            job.fail(out_of_memory);
            return;
        }
    }
    Worker worker(job, stemmer);
    while (Block* block = job.take()) {
        if (const int failure = worker.stem_block(*block); failure != no_failure) {
            job.fail(failure);
        }
    }
}

// Copies a block's output to its place in the output, and gives its memory back.
void place_block(const Job& job, Block& block)
{
    Output& output = *job.output;
    const std::int64_t base = output.stems ? block.word_base : block.data_base;
    for (std::int64_t i = 0; i < block.count; ++i) {
        output.offsets[block.row_base + i] = base + block.offsets[i];
    }
    for (Py_ssize_t i = 0; i + 1 < block.word_offsets.size(); ++i) {
        output.word_offsets[block.word_base + i] = block.data_base + block.word_offsets[i];
    }
    if (block.data.size() > 0) {
        std::memcpy(output.data + block.data_base, block.data.data(), static_cast<std::size_t>(block.data.size()));
    }
    MappedMemory::discard(block.offsets.data());
    MappedMemory::discard(block.word_offsets.data());
    MappedMemory::discard(block.data.data());
}

void place_blocks(void* context)
{
    Job& job = *static_cast<Job*>(context);
    while (Block* block = job.take()) {
        place_block(job, *block);
    }
}

// Room for `count` items (at least one) that read as zeros, or null.
template <typename T>
T* allocate(std::int64_t count)
{
    return static_cast<T*>(MappedMemory::resize(nullptr, static_cast<std::size_t>(std::max<std::int64_t>(count, 1)) * sizeof(T)));
}

// Puts the blocks' outputs together: a single block's buffers become the output's as they are;
// several are copied into place on the threads. Returns a failure.
int assemble(Job& job)
{
    Output& output = *job.output;
    std::int64_t rows = 0, words = 0, bytes = 0;
    for (Py_ssize_t i = 0; i < job.block_count; ++i) {
        Block& block = job.blocks[i];
        block.row_base = rows;
        block.word_base = words;
        block.data_base = bytes;
        rows += block.count;
        words += output.stems ? block.word_offsets.size() - 1 : 0;
        bytes += block.data.size();
        output.null_count += block.nulls;
    }
    output.rows = rows;
    output.words = words;
    if (job.block_count == 1) {
        Block& block = job.blocks[0];
        output.offsets = block.offsets.release();
        output.word_offsets = block.word_offsets.release();
        output.data = bytes > 0 ? block.data.release() : allocate<unsigned char>(1);
        return output.data != nullptr ? no_failure : out_of_memory;
    }
    output.offsets = allocate<std::int64_t>(rows + 1);
    output.data = allocate<unsigned char>(bytes);
    output.word_offsets = output.stems ? allocate<std::int64_t>(words + 1) : nullptr;
    if (output.offsets == nullptr || output.data == nullptr || (output.stems && output.word_offsets == nullptr)) {
        return out_of_memory;
    }
    output.offsets[rows] = output.stems ? words : bytes;
    if (output.stems) {
        output.word_offsets[words] = bytes;
    }
    job.next.store(0);
    run_on_threads(job.threads(), place_blocks, &job);
    return no_failure;
}

// The bitmap of the rows that are not null, when some are.
int write_validity(const Column& column, Output& output)
{
    if (output.null_count == 0) {
        return no_failure;
    }
    output.validity = allocate<unsigned char>((output.rows + 7) / 8);
    if (output.validity == nullptr) {
        return out_of_memory;
    }
    std::int64_t row = 0;
    Utf8 text;
    const unsigned char* readable;
    for (Py_ssize_t i = 0; i < column.chunk_count(); ++i) {
        const Chunk& chunk = column.chunk(i);
        for (std::int64_t r = 0; r < chunk.length; ++r, ++row) {
            if (chunk.read(r, text, readable) != Row::null) {
                output.validity[row >> 3] |= static_cast<unsigned char>(1u << (row & 7));
            }
        }
    }
    return no_failure;
}

// The blocks of the chunks: a chunk a block on one thread, else enough blocks for every thread to
// take several, so that threads that meet harder rows do not hold the others up.
Py_ssize_t count_blocks(const Column& column, int threads, std::int64_t& block_rows)
{
    block_rows = threads == 1 ? INT64_MAX : std::max<std::int64_t>(2048, column.rows() / (threads * 8) + 1);
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < column.chunk_count(); ++i) {
        const std::int64_t length = column.chunk(i).length;
        count += length == 0 ? 0 : static_cast<Py_ssize_t>((length - 1) / block_rows + 1);
    }
    return count;
}

int run(Job& job, std::int64_t block_rows)
{
    Py_ssize_t index = 0;
    for (Py_ssize_t i = 0; i < job.column.chunk_count(); ++i) {
        const std::int64_t length = job.column.chunk(i).length;
        for (std::int64_t first = 0; first < length; first += block_rows) {
            // Room for the block's offsets, about its bytes and (with stems) a word in every two
            // bytes from the start: mapped memory grows by a call to the system. Room not written
            // to costs no memory.
            const std::int64_t count = std::min(block_rows, length - first);
            const auto bytes = static_cast<Py_ssize_t>(job.column.chunk(i).bytes(first, count));
            new (&job.blocks[index++]) Block{
                .chunk = i,
                .first = first,
                .count = count,
                .nulls = 0,
                .offsets = GrowingArray<std::int64_t, MappedMemory>(static_cast<Py_ssize_t>(count + 1)),
                .word_offsets = GrowingArray<std::int64_t, MappedMemory>(job.settings.stems ? bytes / 2 + 1 : 0),
                .data = GrowingArray<unsigned char, MappedMemory>(bytes),
            };
        }
    }
    run_on_threads(job.threads(), stem_blocks, &job);
    if (Stemmer* unused = job.spare.exchange(nullptr)) {
        job.settings.api->destroy(unused);
    }
    int failure = job.failure.load();
    if (failure == no_failure) {
        failure = assemble(job);
    }
    if (failure == no_failure) {
        failure = write_validity(job.column, *job.output);
    }
    return failure;
}

}  // namespace

Output* stem_column(const Column& column, const Settings& settings, Stemmer* stemmer)
{
    std::int64_t block_rows;
    const Py_ssize_t block_count = count_blocks(column, settings.threads, block_rows);
    Output* output = new_output();
    auto* blocks = static_cast<Block*>(PyMem_Calloc(static_cast<std::size_t>(std::max<Py_ssize_t>(block_count, 1)), sizeof(Block)));
    if (output == nullptr || blocks == nullptr) {
        settings.api->destroy(stemmer);
        if (output != nullptr) {
            release(output);
        }
        PyMem_Free(blocks);
        PyErr_NoMemory();
        return nullptr;
    }
    output->stems = settings.stems;
    Job job{column, settings, blocks, block_count};
    job.spare.store(stemmer);
    job.output = output;
    int failure;
    Py_BEGIN_ALLOW_THREADS
    failure = run(job, block_rows);
    for (Py_ssize_t i = 0; i < block_count; ++i) {
        blocks[i].~Block();
    }
    Py_END_ALLOW_THREADS
    PyMem_Free(blocks);
    switch (failure) {
    case no_failure:
        return output;
    case out_of_memory:
        PyErr_NoMemory();
        break;
    case malformed_row:
        PyErr_SetString(PyExc_ValueError, "stem_column() got a malformed Arrow array: a row's offsets or view "
                                          "lie outside its data");
        break;
    default:
        PyErr_SetString(PyExc_ValueError, "stem_column() takes words of fewer than 2 GiB");
        break;
    }
    release(output);
    return nullptr;
}

}  // namespace radikon::columns
