// The stems that the threads of one call have found, for each other: a thread that meets a word
// new to it looks here before it stems the word, so that the distinct words of a column are
// stemmed about once in all rather than once a thread. Threads add and read without a lock: a
// record is written, then its slot published with a release store; a reader that sees the slot
// sees the record. Each thread writes its records in pieces of the record memory of its own, so
// that no two threads write one cache line. The table's size is fixed, and what does not fit is
// dropped: a word it lacks is only stemmed again.
#pragma once

#include "common/short_bytes.hpp"
#include "common/slot_table.hpp"
#include "mapped_memory.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace radikon::columns {

class SharedStems {
public:
    // A thread's piece of the record memory: where its next record goes, and where the piece ends.
    struct Piece {
        std::size_t next = 0, end = 0;
    };

    SharedStems() = default;
    SharedStems(const SharedStems&) = delete;
    SharedStems& operator=(const SharedStems&) = delete;
    ~SharedStems()
    {
        MappedMemory::free(slots_);
        MappedMemory::free(records_);
    }

    // Makes the table for a column of `column_bytes`: the smaller the column, the fewer its
    // distinct words, and the fewer slots there are to clear. Returns false when out of memory:
    // then nothing is shared.
    bool make(std::int64_t column_bytes)
    {
        slot_count_ = std::bit_ceil(std::clamp<std::size_t>(static_cast<std::size_t>(column_bytes / 64), 4096, most_slots));
        void* slots = MappedMemory::resize(nullptr, slot_count_ * sizeof *slots_);
        records_ = static_cast<unsigned char*>(MappedMemory::resize(nullptr, record_bytes));
        if (slots != nullptr) {
            slots_ = static_cast<std::atomic<std::uint64_t>*>(slots);
            for (std::size_t i = 0; i < slot_count_; ++i) {
                new (&slots_[i]) std::atomic<std::uint64_t>(0);  // mapped memory may have served before
            }
        }
        return slots_ != nullptr && records_ != nullptr;
    }

    // The stem of the word `key`, whose hash_bytes is `hash`: true with `stem` set (valid as long
    // as the table) when a thread has added it.
    bool find(std::string_view key, std::uint64_t hash, std::string_view& stem) const
    {
        for (std::size_t probe = 0, index = tag_of(hash); probe < max_probes; ++probe, ++index) {
            const std::uint64_t slot = slots_[index & (slot_count_ - 1)].load(std::memory_order_acquire);
            if (slot == 0) {
                return false;
            }
            if (slot >> 32 == tag_of(hash)) {
                const unsigned char* record = records_ + 8 * ((slot & UINT32_MAX) - 1);
                Header header;
                std::memcpy(&header, record, sizeof header);
                if (header.key_size == key.size() && equal_bytes(record + sizeof header, as_bytes(key.data()), key.size())) {
                    stem = {reinterpret_cast<const char*>(record + sizeof header + key.size()), header.stem_size};
                    return true;
                }
            }
        }
        return false;
    }

    // Adds `stem` as the stem of `key`, when there is room, in the thread's `piece`.
    void add(std::string_view key, std::uint64_t hash, std::string_view stem, Piece& piece)
    {
        const std::size_t size = (sizeof(Header) + key.size() + stem.size() + 7) & ~std::size_t{7};
        if (size > piece.end - piece.next) {
            if (size > piece_bytes || used_.load(std::memory_order_relaxed) >= record_bytes) {
                return;
            }
            const std::size_t start = used_.fetch_add(piece_bytes, std::memory_order_relaxed);
            if (start > record_bytes - piece_bytes) {
                return;
            }
            piece = {start, start + piece_bytes};
        }
        unsigned char* record = records_ + piece.next;
        const Header header = {static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(stem.size())};
        std::memcpy(record, &header, sizeof header);
        copy_bytes(record + sizeof header, as_bytes(key.data()), key.size());
        copy_bytes(record + sizeof header + key.size(), as_bytes(stem.data()), stem.size());
        const std::uint64_t slot = (std::uint64_t{tag_of(hash)} << 32) | (piece.next / 8 + 1);
        piece.next += size;
        for (std::size_t probe = 0, index = tag_of(hash); probe < max_probes; ++probe, ++index) {
            std::uint64_t empty = 0;
            if (slots_[index & (slot_count_ - 1)].compare_exchange_strong(empty, slot, std::memory_order_release,
                                                                           std::memory_order_relaxed)) {
                return;
            }
        }
    }

private:
    // Room for the distinct words of most columns, in memory that costs little until written.
    static constexpr std::size_t most_slots = std::size_t{1} << 17;
    static constexpr std::size_t record_bytes = std::size_t{8} << 20;
    static constexpr std::size_t piece_bytes = std::size_t{64} << 10;
    static constexpr std::size_t max_probes = 16;

    struct Header {
        std::uint32_t key_size;
        std::uint32_t stem_size;
    };

    static const unsigned char* as_bytes(const char* data) { return reinterpret_cast<const unsigned char*>(data); }

    // Each slot: half the word's hash, then where its record starts in eights of bytes plus one;
    // zero when empty.
    std::atomic<std::uint64_t>* slots_ = nullptr;
    std::size_t slot_count_ = 0;  // a power of two
    unsigned char* records_ = nullptr;
    std::atomic<std::size_t> used_{0};
};

}  // namespace radikon::columns
