// The words a thread has met, each with its stem, so that a word is stemmed once a thread. A word
// is kept by its UTF-8 as written (before it is lower-cased). Most words and their stems are at
// most eight bytes: such a pair is kept in its slot, as two values, so that a look-up reads one
// place and a stem is written with one store. Any other word is kept in a record with its stem,
// beside each other, which its slot points to. In memory of the C library: the threads have no
// thread state.
#pragma once

#include "common/growing_array.hpp"
#include "common/hash.hpp"
#include "common/memory.hpp"
#include "common/short_bytes.hpp"
#include "common/slot_table.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace radikon::columns {

class StemTable {
public:
    StemTable() = default;
    StemTable(const StemTable&) = delete;
    StemTable& operator=(const StemTable&) = delete;

    // The largest word (and stem) kept as a value.
    static constexpr std::size_t short_size = 8;

    // The bytes of a word of 1 to short_size bytes as one value, in their order in memory and
    // zeros after them. No word or stem has a zero byte, so the value alone tells one from
    // another. One load when the eight bytes from the word's start may be read (`readable` is
    // where reading must stop).
    [[gnu::always_inline]] static std::uint64_t short_value(const unsigned char* bytes, std::size_t size,
                                                          const unsigned char* readable)
    {
        if (readable - bytes < static_cast<std::ptrdiff_t>(short_size)) {
            std::uint64_t value = 0;
            std::memcpy(&value, bytes, size);
            return value;
        }
        const std::uint64_t loaded = load_eight(bytes);
        const unsigned unused = 64 - 8 * static_cast<unsigned>(size);
        return std::endian::native == std::endian::little ? loaded << unused >> unused : loaded >> unused << unused;
    }

    // How many bytes a stem kept as a value has.
    [[gnu::always_inline]] static std::size_t short_length(std::uint64_t value)
    {
        if (value == 0) {
            return 0;
        }
        const int zeros = std::endian::native == std::endian::little ? std::countl_zero(value) : std::countr_zero(value);
        return short_size - static_cast<std::size_t>(zeros) / 8;
    }

    // The stem of the word whose short_value is `word`: true with `stem` set to its short_value
    // when the table has it as a value.
    [[gnu::always_inline]] bool find_short(std::uint64_t word, std::uint64_t& stem) const
    {
        if (short_slots_.capacity() == 0) {
            return false;
        }
        for (ShortSlot* slot = short_slots_.first(place_of(word)); slot->used(); slot = short_slots_.next(slot)) {
            if (slot->word == word) {
                stem = slot->stem;
                return true;
            }
        }
        return false;
    }

    // The stem of the word `key`, whose hash_bytes is `hash`, when the table keeps it in a record:
    // true with `stem` set (valid until the next add or clear).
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

    // Keeps `stem` as the stem of `key` (which the table does not have), whose hash_bytes is
    // `hash`; when both are short, `short_word` is the word's short_value. Returns 0, or -1 when
    // out of memory, the table as it was.
    int add(std::string_view key, std::uint64_t hash, std::uint64_t short_word, std::string_view stem)
    {
        if (key.size() <= short_size && stem.size() <= short_size && std::memchr(stem.data(), 0, stem.size()) == nullptr) {
            if (2 * (short_words_ + 1) > short_slots_.capacity() && short_slots_.grow(first_slots) < 0) {
                return -1;
            }
            std::uint64_t value = 0;
            std::memcpy(&value, stem.data(), stem.size());
            ShortSlot* slot = short_slots_.first(place_of(short_word));
            while (slot->used()) {
                slot = short_slots_.next(slot);
            }
            *slot = {short_word, value};
            ++short_words_;
            return 0;
        }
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
        return 0;
    }

    // The bytes its words and stems take.
    Py_ssize_t bytes() const { return records_.size() + short_words_ * static_cast<Py_ssize_t>(sizeof(ShortSlot)); }

    // Forgets every word; the slots stay for the next, unless far more than the words needed.
    void clear()
    {
        slots_.clear(std::max<Py_ssize_t>(first_slots, 8 * words_));
        short_slots_.clear(std::max<Py_ssize_t>(first_slots, 8 * short_words_));
        records_.clear();
        words_ = short_words_ = 0;
    }

private:
    static constexpr Py_ssize_t first_slots = 4096;
    static constexpr std::size_t max_size = UINT32_MAX / 4;

    struct Slot {
        std::uint32_t tag;  // half the hash, which also places the slot
        std::uint32_t place_plus_one;  // where the record starts, in eights of bytes; 0 marks an empty slot

        bool used() const { return place_plus_one != 0; }
        std::uint32_t place() const { return tag; }
    };
    struct ShortSlot {
        std::uint64_t word;  // short_value of the word; 0 marks an empty slot
        std::uint64_t stem;  // short_value of its stem

        bool used() const { return word != 0; }
        std::uint32_t place() const { return place_of(word); }
    };
    struct Header {
        std::uint32_t key_size;
        std::uint32_t stem_size;
    };

    static std::uint32_t place_of(std::uint64_t short_word) { return tag_of(fold_multiply(hash_seed ^ short_word)); }

    static const unsigned char* as_bytes(const char* data) { return reinterpret_cast<const unsigned char*>(data); }

    SlotTable<ShortSlot, RawMemory> short_slots_;
    SlotTable<Slot, RawMemory> slots_;
    GrowingArray<unsigned char, RawMemory> records_;
    Py_ssize_t words_ = 0;
    Py_ssize_t short_words_ = 0;
};

}  // namespace radikon::columns
