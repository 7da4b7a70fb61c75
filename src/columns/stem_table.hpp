// The words a thread has met, each with its stem, so that a word is stemmed once a thread. A word
// is kept by its UTF-8 as written (before it is lower-cased), in one record with its stem, so that
// a look-up reads a slot and then one place: the word to compare and the stem to copy lie side by
// side. In memory of the C library: the threads have no thread state.
#pragma once

#include "common/growing_array.hpp"
#include "common/memory.hpp"
#include "common/short_bytes.hpp"
#include "common/slot_table.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace radikon::columns {

class StemTable {
public:
    StemTable() = default;
    StemTable(const StemTable&) = delete;
    StemTable& operator=(const StemTable&) = delete;

    // The stem of the word `key`, whose hash_bytes is `hash`: true with `stem` set (valid until
    // the next add or clear) when the table has the word.
    [[gnu::always_inline]] bool find(std::string_view key, std::uint64_t hash, std::string_view& stem) const
    {
        if (slots_.capacity() == 0) {
            return false;
        }
        for (Slot* slot = slots_.first(tag_of(hash)); slot->used(); slot = slots_.next(slot)) {
            if (slot->tag == tag_of(hash)) {
                const unsigned char* record = records_.data() + 8 * std::size_t{slot->place_plus_one - 1};
                Header header;
                std::memcpy(&header, record, sizeof header);
                if (header.key_size == key.size()
                    && equal_bytes(record + sizeof header, as_bytes(key.data()), key.size())) {
                    stem = {reinterpret_cast<const char*>(record + sizeof header + key.size()), header.stem_size};
                    return true;
                }
            }
        }
        return false;
    }

    // Keeps `stem` as the stem of `key` (which the table does not have), and sets `kept` to the
    // copy. Returns 0, or -1 when out of memory, the table as it was.
    int add(std::string_view key, std::uint64_t hash, std::string_view stem, std::string_view& kept)
    {
        if (2 * (words_ + 1) > slots_.capacity() && slots_.grow(first_slots) < 0) {
            return -1;
        }
        const std::size_t size = (sizeof(Header) + key.size() + stem.size() + 7) & ~std::size_t{7};
        const Py_ssize_t offset = records_.size();
        if (key.size() > max_size || stem.size() > max_size || static_cast<std::size_t>(offset / 8) + 1 >= UINT32_MAX) {
            return -1;
        }
        unsigned char* out = records_.extend(static_cast<Py_ssize_t>(size));
        if (out == nullptr) {
            return -1;
        }
        const Header header = {static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(stem.size())};
        std::memcpy(out, &header, sizeof header);
        copy_bytes(out + sizeof header, as_bytes(key.data()), key.size());
        copy_bytes(out + sizeof header + key.size(), as_bytes(stem.data()), stem.size());
        Slot* slot = slots_.first(tag_of(hash));
        while (slot->used()) {
            slot = slots_.next(slot);
        }
        *slot = {tag_of(hash), static_cast<std::uint32_t>(offset / 8 + 1)};
        ++words_;
        kept = {reinterpret_cast<const char*>(out + sizeof header + key.size()), stem.size()};
        return 0;
    }

    // The bytes its records take.
    Py_ssize_t bytes() const { return records_.size(); }

    // Forgets every word; the slots stay for the next, unless far more than the words needed.
    void clear()
    {
        slots_.clear(std::max<Py_ssize_t>(first_slots, 8 * words_));
        records_.clear();
        words_ = 0;
    }

private:
    static constexpr Py_ssize_t first_slots = 4096;
    static constexpr std::size_t max_size = UINT32_MAX / 4;

    struct Slot {
        std::uint32_t tag;  // half the hash, which also places the slot
        std::uint32_t place_plus_one;  // where the record starts, in eights of bytes; 0 marks an empty slot

        bool used() const { return place_plus_one != 0; }
    };
    struct Header {
        std::uint32_t key_size;
        std::uint32_t stem_size;
    };

    static const unsigned char* as_bytes(const char* data) { return reinterpret_cast<const unsigned char*>(data); }

    SlotTable<Slot, RawMemory> slots_;
    GrowingArray<unsigned char, RawMemory> records_;
    Py_ssize_t words_ = 0;
};

}  // namespace radikon::columns
