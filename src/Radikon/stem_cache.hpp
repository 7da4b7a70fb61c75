// The table behind a stemmer's result cache: the UTF-8 bytes of a word -> its stem and the
// use-clock value of its last use. Open addressing with linear probing; entries leave only
// through a purge, which rebuilds the table, or through clear(), so no tombstones are needed.
// Words are short, so most keys live inside their slot and a hit reads one slot only.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

namespace radikon {

struct CacheEntry {
    static constexpr std::uint32_t inline_capacity = 28;

    std::uint64_t hash;
    std::int64_t last_use;
    PyObject* stem;  // an exact str, handed out as it is on every hit; null marks an empty slot
    std::uint32_t key_size;
    union {
        char short_key[inline_capacity];  // key_size <= inline_capacity
        char* long_key;                   // PyMem-allocated otherwise
    };

    std::string_view key() const
    {
        return {key_size <= inline_capacity ? short_key : long_key, key_size};
    }
};

class StemCache {
public:
    StemCache() = default;
    StemCache(const StemCache&) = delete;
    StemCache& operator=(const StemCache&) = delete;
    ~StemCache() { clear(); }

    // The seeded hash of common/hash.hpp (set_hash_seed). Out of line, as it was before the
    // hash was shared: inlined, it grows the two callers of the hit path past the size at which
    // the compiler still inlines the cache look-up into them.
    [[gnu::noinline]] static std::uint64_t hash(std::string_view bytes);

    Py_ssize_t size() const { return size_; }

    // The entry for `key`, or null.
    CacheEntry* find(std::string_view key, std::uint64_t hash) const;

    // Adds an entry for a key that find() did not return, taking a new reference to `stem`.
    // The key must fit a C int. Returns 0, or -1 with MemoryError set.
    int insert(std::string_view key, std::uint64_t hash, PyObject* stem, std::int64_t last_use);

    // Keeps only the entries last used after `threshold`. Returns 0, or -1 with MemoryError
    // set and the table unchanged.
    int retain_used_after(std::int64_t threshold);

    void clear();

private:
    // Maximum load of three quarters keeps probe sequences short.
    static bool overloaded(Py_ssize_t size, Py_ssize_t capacity) { return size * 4 > capacity * 3; }
    static CacheEntry* allocate(Py_ssize_t capacity);
    static void place(CacheEntry* slots, Py_ssize_t capacity, const CacheEntry& entry);
    static void release(CacheEntry& entry);
    void adopt(CacheEntry* slots, Py_ssize_t capacity, Py_ssize_t size);

    CacheEntry* slots_ = nullptr;
    Py_ssize_t capacity_ = 0;  // zero or a power of two
    Py_ssize_t size_ = 0;
};

}  // namespace radikon
