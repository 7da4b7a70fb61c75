// The words a StemLines has met, each with its output line, kept from one call to the next: a
// word met again, in this text or an earlier one, costs a look-up here, where a word first met
// costs a Python object and a pass through the stemmer. A word is kept by its UTF-8 as written
// (before it is lower-cased).
//
// Each word is a record in one buffer, its sizes and then its key; its line, known once the
// word is stemmed, lies in a second buffer. A slot says where a record starts, so that a
// look-up reads the slot and the record. Records are found by place: their places stay valid
// until clear(), as the buffers may move.
#pragma once

#include "common/growing_array.hpp"
#include "common/short_bytes.hpp"
#include "common/slot_table.hpp"

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace radikon::words {

class KnownLines {
public:
    // Where a word's record starts, in eights of bytes: 32 bits reach 32 GiB of records.
    using Place = std::uint32_t;

    KnownLines() = default;
    KnownLines(const KnownLines&) = delete;
    KnownLines& operator=(const KnownLines&) = delete;

    // The record of the word `key`, whose hash_bytes is `hash`; a new one, with no line yet, when
    // there was none, and then `added` is set. Returns 0, or -1 with MemoryError set and
    // nothing added.
    [[gnu::always_inline]] int find_or_add(std::string_view key, std::uint64_t hash, Place& place, bool& added)
    {
        if (2 * (words_ + 1) > slots_.capacity() && slots_.grow(first_slots) < 0) {
            return -1;
        }
        Slot* slot = slots_.first(tag_of(hash));
        for (; slot->used(); slot = slots_.next(slot)) {
            if (slot->tag == tag_of(hash)) {
                const Header header = header_at(slot->place_plus_one - 1);
                if (header.key_size == key.size()
                    && equal_bytes(key_at(slot->place_plus_one - 1), as_bytes(key.data()), key.size())) {
                    place = slot->place_plus_one - 1;
                    added = false;
                    return 0;
                }
            }
        }
        const Py_ssize_t offset = records_.size();
        if (static_cast<std::size_t>(offset / 8) + 1 >= UINT32_MAX || key.size() > max_size) {
            PyErr_NoMemory();
            return -1;
        }
        const Py_ssize_t size = (static_cast<Py_ssize_t>(sizeof(Header) + key.size()) + 7) & ~7;
        unsigned char* out = records_.extend(size);
        if (out == nullptr) {
            return -1;
        }
        const Header header = {static_cast<std::uint32_t>(key.size()), 0, -1};
        std::memcpy(out, &header, sizeof(Header));
        copy_bytes(out + sizeof(Header), as_bytes(key.data()), key.size());
        place = static_cast<Place>(offset / 8);
        *slot = {tag_of(hash), place + 1};
        ++words_;
        added = true;
        return 0;
    }

    std::string_view key(Place place) const
    {
        return {reinterpret_cast<const char*>(key_at(place)), header_at(place).key_size};
    }

    // Gives a record its line: `word` `separator` `stem` "\n", or with no separator the stem's
    // alone. Returns 0, or -1 with MemoryError set and the record as it was.
    int set_line(Place place, std::string_view word, char separator, std::string_view stem)
    {
        const std::size_t size = stem.size() + 1 + (separator ? word.size() + 1 : 0);
        if (size > max_size) {
            PyErr_NoMemory();
            return -1;
        }
        const Py_ssize_t offset = lines_.size();
        unsigned char* out = lines_.extend(static_cast<Py_ssize_t>(size));
        if (out == nullptr) {
            return -1;
        }
        if (separator) {
            out = put(out, word);
            *out++ = static_cast<unsigned char>(separator);
        }
        *put(out, stem) = '\n';
        Header header = header_at(place);
        header.line_size = static_cast<std::uint32_t>(size);
        header.line_offset = offset;
        std::memcpy(records_.data() + 8 * static_cast<Py_ssize_t>(place), &header, sizeof(Header));
        return 0;
    }

    // The line of a record that has one, until the next set_line or clear.
    std::string_view line(Place place) const
    {
        const Header header = header_at(place);
        return {reinterpret_cast<const char*>(lines_.data() + header.line_offset), header.line_size};
    }

    Py_ssize_t size() const { return words_; }
    // The bytes its records and lines take.
    Py_ssize_t bytes() const { return records_.size() + lines_.size(); }

    // Forgets every word. The memory stays for the words that come next, unless it is far more
    // than the words forgotten needed: after one text of many words, every later clear would
    // cost what that text held, and every look-up would roam a table of its size.
    void clear()
    {
        slots_.clear(std::max<Py_ssize_t>(first_slots, 8 * words_));
        records_.clear();
        lines_.clear();
        words_ = 0;
    }

private:
    static constexpr Py_ssize_t first_slots = 4096;

    struct Slot {
        std::uint32_t tag;  // half the hash, which also places the slot
        std::uint32_t place_plus_one;  // 0 marks an empty slot

        bool used() const { return place_plus_one != 0; }
        std::uint32_t place() const { return tag; }
    };
    struct Header {
        std::uint32_t key_size;
        std::uint32_t line_size;
        Py_ssize_t line_offset;  // in lines_; -1 until set_line
    };
    // A key's or a line's size: it fits a header's 32 bits and, with a header and padding, the
    // Py_ssize_t the buffers count in, the tighter bound where that has 32 bits.
    static constexpr std::size_t max_size =
        std::min<std::uint64_t>(UINT32_MAX, PY_SSIZE_T_MAX - sizeof(Header) - 7);

    static const unsigned char* as_bytes(const char* data) { return reinterpret_cast<const unsigned char*>(data); }

    static unsigned char* put(unsigned char* out, std::string_view bytes)
    {
        copy_bytes(out, as_bytes(bytes.data()), bytes.size());
        return out + bytes.size();
    }

    const unsigned char* key_at(Place place) const
    {
        return records_.data() + 8 * static_cast<Py_ssize_t>(place) + sizeof(Header);
    }

    Header header_at(Place place) const
    {
        Header header;
        std::memcpy(&header, records_.data() + 8 * static_cast<Py_ssize_t>(place), sizeof(Header));
        return header;
    }

    SlotTable<Slot> slots_;
    GrowingArray<unsigned char> records_;
    GrowingArray<unsigned char> lines_;
    Py_ssize_t words_ = 0;
};

}  // namespace radikon::words
