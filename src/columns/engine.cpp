#include "engine.hpp"

#include "common/hash.hpp"
#include "common/memory.hpp"
#include "common/short_bytes.hpp"
#include "lower.hpp"
#include "mapped_memory.hpp"
#include "shared_stems.hpp"
#include "stem_table.hpp"
#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace radikon::columns {

namespace {

enum Failure : int { no_failure, out_of_memory, malformed_row, word_too_long };

// What a block becomes, from the time it is stemmed until it is copied to its place in the
// output: offsets from 0 (a row's start in data, or with stems in the stems), each stem's start
// in data (with stems), the bytes. Copied, it is free for the next block: its memory, mapped in
// already, is written again rather than new memory faulted in.
struct Pieces {
    GrowingArray<std::int64_t, MappedMemory> offsets;
    GrowingArray<std::int64_t, MappedMemory> word_offsets;
    GrowingArray<unsigned char, MappedMemory> data;
    Pieces* next_free;
    Pieces* next_made;
};

// Rows of one chunk.
struct Block {
    Py_ssize_t chunk;
    std::int64_t first;
    std::int64_t count;
    std::int64_t bytes;  // of the rows in the column, which their output is about as large as
    std::int64_t nulls;
    Pieces* pieces;  // what the block became, until it is in the output
    bool finished;
    // Where the block's rows, stems and bytes go in the output.
    std::int64_t row_base, word_base, data_base;
};

struct Job {
    const Column& column;
    const Settings& settings;
    Block* blocks;
    Py_ssize_t block_count;
    Output* output;
    std::atomic<Py_ssize_t> next{0};
    std::atomic<int> failure{no_failure};
    std::atomic<Stemmer*> spare;  // the caller's handle, for the first thread that takes it
    SharedStems* shared = nullptr;  // what the threads have stemmed, when there are several
    // The output's room for bytes and (with stems) stem offsets, reserved ahead on several blocks.
    std::int64_t data_room = 0, word_room = 0;

    // Guards what follows.
    PyMutex lock{};
    Py_ssize_t placed = 0;  // the blocks before this one have their place in the output
    std::int64_t words = 0, bytes = 0;  // the stems and bytes of those blocks
    Pieces* free_pieces = nullptr;
    Pieces* made_pieces = nullptr;

    ~Job()
    {
        while (Pieces* pieces = made_pieces) {
            made_pieces = pieces->next_made;
            pieces->~Pieces();
            std::free(pieces);
        }
    }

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

    // Pieces for `block`: free ones, or new ones with room for about what it becomes. Null when
    // out of memory.
    Pieces* take_pieces(const Block& block)
    {
        PyMutex_Lock(&lock);
        Pieces* pieces = free_pieces;
        if (pieces != nullptr) {
            free_pieces = pieces->next_free;
        }
        PyMutex_Unlock(&lock);
        if (pieces != nullptr) {
            return pieces;
        }
        void* memory = std::malloc(sizeof(Pieces));
        if (memory == nullptr) {
            return nullptr;
        }
        // Room for the block's offsets, about its bytes and (with stems) a word in every two
        // bytes: mapped memory grows by a call to the system. Room not written to costs no memory.
        const auto bytes = static_cast<Py_ssize_t>(block.bytes);
        pieces = new (memory) Pieces{
            .offsets = GrowingArray<std::int64_t, MappedMemory>(static_cast<Py_ssize_t>(block.count + 1)),
            .word_offsets = GrowingArray<std::int64_t, MappedMemory>(settings.stems ? bytes / 2 + 1 : 0),
            .data = GrowingArray<unsigned char, MappedMemory>(bytes),
            .next_free = nullptr,
            .next_made = nullptr,
        };
        PyMutex_Lock(&lock);
        pieces->next_made = std::exchange(made_pieces, pieces);
        PyMutex_Unlock(&lock);
        return pieces;
    }

    // Marks `block` finished. Once every block before a block is finished, that block's place in
    // the output is known: the call that learns it copies the block there.
    void finish(Block& block)
    {
        PyMutex_Lock(&lock);
        block.finished = true;
        const Py_ssize_t from = placed;
        for (; placed < block_count && blocks[placed].finished; ++placed) {
            Block& next = blocks[placed];
            next.word_base = words;
            next.data_base = bytes;
            words += settings.stems ? next.pieces->word_offsets.size() - 1 : 0;
            bytes += next.pieces->data.size();
        }
        const Py_ssize_t to = placed;
        PyMutex_Unlock(&lock);
        for (Py_ssize_t i = from; i < to; ++i) {
            if (fits(blocks[i])) {
                place(blocks[i]);
            }
        }
    }

    // Whether the output has room for the block where it goes.
    bool fits(const Block& block) const
    {
        const Pieces& pieces = *block.pieces;
        return block.data_base + pieces.data.size() <= data_room
               && (!settings.stems || block.word_base + pieces.word_offsets.size() - 1 <= word_room);
    }

    // Copies the block to its place in the output, and frees its pieces.
    void place(Block& block)
    {
        Pieces& pieces = *block.pieces;
        const std::int64_t base = settings.stems ? block.word_base : block.data_base;
        for (std::int64_t i = 0; i < block.count; ++i) {
            output->offsets[block.row_base + i] = base + pieces.offsets[i];
        }
        for (Py_ssize_t i = 0; i + 1 < pieces.word_offsets.size(); ++i) {
            output->word_offsets[block.word_base + i] = block.data_base + pieces.word_offsets[i];
        }
        if (pieces.data.size() > 0) {
            std::memcpy(output->data + block.data_base, pieces.data.data(), static_cast<std::size_t>(pieces.data.size()));
        }
        pieces.offsets.clear();
        pieces.word_offsets.clear();
        pieces.data.clear();
        block.pieces = nullptr;
        PyMutex_Lock(&lock);
        pieces.next_free = std::exchange(free_pieces, &pieces);
        PyMutex_Unlock(&lock);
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

    // Writes a stem kept as a value, `size` of its bytes, with one store of all eight: room()
    // gave room for them.
    [[gnu::always_inline]] void put_short(std::uint64_t value, std::size_t size)
    {
        std::memcpy(out_, &value, sizeof value);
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

    // Stems the block into `pieces`, which start empty.
    int stem_block(Block& block, Pieces& pieces)
    {
        const Chunk& chunk = job_.column.chunk(block.chunk);
        const bool stems = job_.settings.stems;
        if (pieces.offsets.append(0) < 0 || (stems && pieces.word_offsets.append(0) < 0)) {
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
            else if (const int failure = stem_row(text, readable, pieces); failure != no_failure) {
                return failure;
            }
            const std::int64_t end = stems ? pieces.word_offsets.size() - 1 : pieces.data.size();
            if (pieces.offsets.append(end) < 0) {
                return out_of_memory;
            }
        }
        return no_failure;
    }

private:
    // The text with each word replaced by its stem, or the stems alone.
    int stem_row(Utf8 text, const unsigned char* readable, Pieces& pieces)
    {
        const bool stems = job_.settings.stems;
        Writer out(pieces.data);
        WordCursor words(text, readable);
        Py_ssize_t start, end, kept = 0;  // the text before `kept` is written
        while (words.next(start, end)) {
            const unsigned char* word = text.data + start;
            const auto size = static_cast<std::size_t>(end - start);
            const std::uint64_t short_word = size <= StemTable::short_size ? StemTable::short_value(word, size, readable) : 0;
            std::uint64_t short_stem;
            std::string_view stem;
            const bool known_short = short_word != 0 && known_.find_short(short_word, short_stem);
            if (!known_short) {
                if (const int failure = stem_of({reinterpret_cast<const char*>(word), size}, short_word, stem); failure != no_failure) {
                    return failure;
                }
            }
            const auto between = static_cast<std::size_t>(stems ? 0 : start - kept);
            if (!out.room(between + std::max(stem.size(), StemTable::short_size))) {
                return out_of_memory;
            }
            if (between > 0) {
                out.put(text.data + kept, between);
            }
            if (known_short) {
                out.put_short(short_stem, StemTable::short_length(short_stem));
            }
            else {
                out.put(reinterpret_cast<const unsigned char*>(stem.data()), stem.size());
            }
            if (stems && pieces.word_offsets.append(out.size()) < 0) {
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

    // The stem of a word that is not kept as a value (`short_word` its short_value, or 0 when it
    // is too long to be): from the table when the thread has met the word before, else from the
    // threads' shared one when another has, else from the library (lower-cased first when asked),
    // then kept. `stem` is valid until the next call.
    int stem_of(std::string_view word, std::uint64_t short_word, std::string_view& stem)
    {
        const std::uint64_t hash = hash_bytes(reinterpret_cast<const unsigned char*>(word.data()), word.size());
        if (known_.find(word, hash, stem)) {
            return no_failure;
        }
        if (job_.shared != nullptr && job_.shared->find(word, hash, stem)) {
            return known_.add(word, hash, short_word, stem) < 0 ? out_of_memory : no_failure;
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
        stem = {reinterpret_cast<const char*>(stemmed), static_cast<std::size_t>(api_.length(stemmer_))};
        if (job_.shared != nullptr) {
            job_.shared->add(word, hash, stem, shared_piece_);
        }
        return known_.add(word, hash, short_word, stem) < 0 ? out_of_memory : no_failure;
    }

    const Job& job_;
    const StemmerApi& api_;
    Stemmer* stemmer_;
    StemTable known_;
    SharedStems::Piece shared_piece_;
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
        block->pieces = job.take_pieces(*block);
        const int failure = block->pieces != nullptr ? worker.stem_block(*block, *block->pieces) : out_of_memory;
        if (failure != no_failure) {
            job.fail(failure);
        }
        else if (job.block_count > 1) {
            job.finish(*block);
        }
    }
}

// Room for `count` items (at least one), or null.
template <typename T>
T* allocate(std::int64_t count)
{
    if (static_cast<std::uint64_t>(count) > SIZE_MAX / sizeof(T)) {
        return nullptr;
    }
    return static_cast<T*>(MappedMemory::resize(nullptr, static_cast<std::size_t>(std::max<std::int64_t>(count, 1)) * sizeof(T)));
}

// Room in the output for several blocks of `bytes` in all, copied into it as they are finished:
// their offsets, and about their bytes and stems, reserved (room not written to costs no memory).
// A block that outgrows the room, or every block when the room cannot be had, waits for
// assemble. Returns a failure.
int reserve_output(Job& job, std::int64_t bytes)
{
    Output& output = *job.output;
    std::int64_t rows = 0;
    for (Py_ssize_t i = 0; i < job.block_count; ++i) {
        job.blocks[i].row_base = rows;
        rows += job.blocks[i].count;
    }
    output.offsets = allocate<std::int64_t>(rows + 1);
    if (output.offsets == nullptr) {
        return out_of_memory;
    }
    job.data_room = bytes + bytes / 4 + 4096;
    job.word_room = output.stems ? bytes / 3 + rows : 0;
    output.data = allocate<unsigned char>(job.data_room);
    output.word_offsets = output.stems ? allocate<std::int64_t>(job.word_room + 1) : nullptr;
    if (output.data == nullptr || (output.stems && output.word_offsets == nullptr)) {
        MappedMemory::free(std::exchange(output.data, nullptr));
        MappedMemory::free(std::exchange(output.word_offsets, nullptr));
        job.data_room = job.word_room = -1;
    }
    return no_failure;
}

// Completes the output once every block is stemmed: a single block's buffers become the
// output's as they are; of several, those that outgrew the room are copied now, into an output
// made large enough. Returns a failure.
int assemble(Job& job)
{
    Output& output = *job.output;
    output.rows = 0;
    for (Py_ssize_t i = 0; i < job.block_count; ++i) {
        output.rows += job.blocks[i].count;
        output.null_count += job.blocks[i].nulls;
    }
    if (job.block_count == 1) {
        Pieces& pieces = *job.blocks[0].pieces;
        output.words = output.stems ? pieces.word_offsets.size() - 1 : 0;
        const bool empty = pieces.data.size() == 0;
        output.offsets = pieces.offsets.release();
        output.word_offsets = pieces.word_offsets.release();
        output.data = empty ? allocate<unsigned char>(1) : pieces.data.release();
        return output.data != nullptr ? no_failure : out_of_memory;
    }
    output.words = job.words;
    if (job.bytes > job.data_room || (output.stems && job.words > job.word_room)) {
        const auto grown = [](auto*& buffer, std::int64_t count) {
            auto* larger = static_cast<std::remove_reference_t<decltype(buffer)>>(
                MappedMemory::resize(buffer, static_cast<std::size_t>(count) * sizeof *buffer));
            if (larger != nullptr) {
                buffer = larger;
            }
            return larger != nullptr;
        };
        if (!grown(output.data, std::max<std::int64_t>(job.bytes, 1))
            || (output.stems && !grown(output.word_offsets, job.words + 1))) {
            return out_of_memory;
        }
        job.data_room = job.bytes;
        job.word_room = job.words;
        for (Py_ssize_t i = 0; i < job.block_count; ++i) {
            if (job.blocks[i].pieces != nullptr) {
                job.place(job.blocks[i]);
            }
        }
    }
    output.offsets[output.rows] = output.stems ? job.words : job.bytes;
    if (output.stems) {
        output.word_offsets[job.words] = job.bytes;
    }
    return no_failure;
}

// The bitmap of the rows that are not null, when some are.
int write_validity(const Column& column, Output& output)
{
    if (output.null_count == 0) {
        return no_failure;
    }
    const auto bitmap_bytes = (output.rows + 7) / 8;
    output.validity = allocate<unsigned char>(bitmap_bytes);
    if (output.validity == nullptr) {
        return out_of_memory;
    }
    std::memset(output.validity, 0, static_cast<std::size_t>(bitmap_bytes));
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
// take many, so that a thread that meets harder rows, or loses its core for a while, does not
// hold the others up.
Py_ssize_t count_blocks(const Column& column, int threads, std::int64_t& block_rows)
{
    block_rows = threads == 1 ? INT64_MAX : std::max<std::int64_t>(2048, column.rows() / (threads * 32) + 1);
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
    std::int64_t column_bytes = 0;
    for (Py_ssize_t i = 0; i < job.column.chunk_count(); ++i) {
        const std::int64_t length = job.column.chunk(i).length;
        for (std::int64_t first = 0; first < length; first += block_rows) {
            const std::int64_t count = std::min(block_rows, length - first);
            job.blocks[index] = Block{
                .chunk = i,
                .first = first,
                .count = count,
                .bytes = job.column.chunk(i).bytes(first, count),
            };
            column_bytes += job.blocks[index++].bytes;
        }
    }
    int failure = job.block_count != 1 ? reserve_output(job, column_bytes) : no_failure;
    SharedStems shared;
    if (job.threads() > 1 && shared.make(column_bytes)) {
        job.shared = &shared;
    }
    if (failure == no_failure) {
        run_on_threads(job.threads(), stem_blocks, &job);
        failure = job.failure.load();
    }
    if (Stemmer* unused = job.spare.exchange(nullptr)) {
        job.settings.api->destroy(unused);
    }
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
    int failure;
    Py_BEGIN_ALLOW_THREADS
    {
        Job job{column, settings, blocks, block_count, output};
        job.spare.store(stemmer);
        failure = run(job, block_rows);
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
