// The table behind a stemmer's result cache: the UTF-8 bytes of a word -> its stem and the
// use-clock value of its last use. Open addressing with linear probing; entries leave only
// through a purge, which rebuilds the table, or through clear(), so no tombstones are needed.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

namespace radikon {

struct CacheEntry {
    PyObject* key;  // exact bytes; null marks an empty slot
    PyObject* stem; // exact str, handed out as it is on every hit
    std::int64_t last_use;
    std::uint64_t hash;
};

class StemCache {
public:
    StemCache() = default;
    StemCache(const StemCache&) = delete;
    StemCache& operator=(const StemCache&) = delete;
    ~StemCache() { clear(); }

    static std::uint64_t hash(std::string_view bytes);

    // Words come from outside, so the hash is seeded per process, as the interpreter seeds its
    // own string hash, to keep crafted input from piling words into one probe sequence.
    static void set_hash_seed(std::uint64_t seed) { hash_seed_ = seed; }

    Py_ssize_t size() const { return size_; }

    // The entry for `bytes`, or null.
    CacheEntry* find(std::string_view bytes, std::uint64_t hash) const;

    // Adds an entry for a key that find() did not return, taking new references to `key`
    // and `stem`. Returns 0, or -1 with MemoryError set.
    int insert(PyObject* key, std::uint64_t hash, PyObject* stem, std::int64_t last_use);

    // Keeps only the entries last used after `threshold`. Returns 0, or -1 with MemoryError
    // set and the table unchanged.
    int retain_used_after(std::int64_t threshold);

    void clear();

private:
    // Maximum load of three quarters keeps probe sequences short.
    static bool overloaded(Py_ssize_t size, Py_ssize_t capacity) { return size * 4 > capacity * 3; }
    static CacheEntry* allocate(Py_ssize_t capacity);
    static void place(CacheEntry* slots, Py_ssize_t capacity, const CacheEntry& entry);
    void adopt(CacheEntry* slots, Py_ssize_t capacity, Py_ssize_t size);

    static inline std::uint64_t hash_seed_ = 0;

    CacheEntry* slots_ = nullptr;
    Py_ssize_t capacity_ = 0;  // zero or a power of two
    Py_ssize_t size_ = 0;
};

}  // namespace radikon
