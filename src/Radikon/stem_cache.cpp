/*
 * Keeps stems in an open-addressed table that owns its long key buffers and one reference per
 * stem. Lookup and placement both start at the slot given by the hash's low bits and step forward,
 * so emptying a single slot could cut off keys placed beyond it; removal therefore rebuilds or
 * drops the whole table. A caller passes the same hash to find() and, on a miss, to insert().
 * Nothing here takes a lock, so calls that change a table must not overlap with others on it.
 */
#include "stem_cache.hpp"

#include "common/hash.hpp"

#include <cstring>

namespace radikon {

namespace {

constexpr Py_ssize_t minimum_capacity = 16;

}  // namespace

std::uint64_t StemCache::hash(std::string_view bytes)
{
    return hash_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

CacheEntry* StemCache::find(std::string_view key, std::uint64_t hash) const
{
    // Without a table the mask would wrap to all ones and slots_ is null.
    if (capacity_ == 0) {
        return nullptr;
    }
    const std::uint64_t mask = static_cast<std::uint64_t>(capacity_) - 1;
    // The probe ends because the load limit leaves at least a quarter of the slots empty.
    for (std::uint64_t index = hash & mask;; index = (index + 1) & mask) {
        CacheEntry& slot = slots_[index];
        if (slot.stem == nullptr) {
            return nullptr;
        }
        if (slot.hash == hash && slot.key_size == key.size() &&
            equal_bytes(reinterpret_cast<const unsigned char*>(slot.key().data()),
                        reinterpret_cast<const unsigned char*>(key.data()), key.size())) {
            // The pointer lasts only until a call that replaces the table: a growing insert(), a
            // purge or clear().
            return &slot;
        }
    }
}

CacheEntry* StemCache::allocate(Py_ssize_t capacity)
{
    // Zeroed memory gives every slot a null stem, which is what marks it empty.
    auto* slots = static_cast<CacheEntry*>(PyMem_Calloc(static_cast<std::size_t>(capacity),
                                                        sizeof(CacheEntry)));
    if (slots == nullptr) {
        PyErr_NoMemory();
    }
    return slots;
}

void StemCache::place(CacheEntry* slots, Py_ssize_t capacity, const CacheEntry& entry)
{
    const std::uint64_t mask = static_cast<std::uint64_t>(capacity) - 1;
    std::uint64_t index = entry.hash & mask;
    while (slots[index].stem != nullptr) {
        index = (index + 1) & mask;
    }
    // A plain copy that moves ownership: the long key pointer and the stem reference go along,
    // with no reference count changed.
    slots[index] = entry;
}

// Moves every entry into `slots` and makes it the table.
void StemCache::adopt(CacheEntry* slots, Py_ssize_t capacity, Py_ssize_t size)
{
    // Frees the slot array alone, so its entries must already have been placed elsewhere or
    // released.
    PyMem_Free(slots_);
    slots_ = slots;
    capacity_ = capacity;
    size_ = size;
}

int StemCache::insert(std::string_view key, std::uint64_t hash, PyObject* stem,
                      std::int64_t last_use)
{
    // Growth is decided before the entry is added: at capacity 16 the 12th entry fits (48 > 48 is
    // false), while the 13th (52 > 48) doubles the table to 32.
    if (capacity_ == 0 || overloaded(size_ + 1, capacity_)) {
        const Py_ssize_t capacity = capacity_ == 0 ? minimum_capacity : capacity_ * 2;
        CacheEntry* slots = allocate(capacity);
        if (slots == nullptr) {
            return -1;
        }
        for (Py_ssize_t index = 0; index < capacity_; ++index) {
            if (slots_[index].stem != nullptr) {
                place(slots, capacity, slots_[index]);
            }
        }
        adopt(slots, capacity, size_);
    }
    CacheEntry entry{hash, last_use, stem, static_cast<std::uint32_t>(key.size()), {}};
    char* key_bytes = entry.short_key;
    if (key.size() > CacheEntry::inline_capacity) {
        key_bytes = entry.long_key = static_cast<char*>(PyMem_Malloc(key.size()));
        if (key_bytes == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
    }
    if (!key.empty()) {
        std::memcpy(key_bytes, key.data(), key.size());
    }
    // The reference is taken after the last step that can fail, so the error returns above have
    // nothing to give back.
    Py_INCREF(stem);
    place(slots_, capacity_, entry);
    ++size_;
    return 0;
}

void StemCache::release(CacheEntry& entry)
{
    if (entry.key_size > CacheEntry::inline_capacity) {
        PyMem_Free(entry.long_key);
    }
    Py_DECREF(entry.stem);
}

int StemCache::retain_used_after(std::int64_t threshold)
{
    // Survivors are counted first, so the new table can be allocated before any entry is moved or
    // released.
    Py_ssize_t survivors = 0;
    for (Py_ssize_t index = 0; index < capacity_; ++index) {
        survivors += slots_[index].stem != nullptr && slots_[index].last_use > threshold;
    }
    if (survivors == 0) {
        clear();
        return 0;
    }
    // Sizing restarts at the minimum, so a purge can shrink the table: 100 survivors overload 128
    // slots (400 > 384) and get 256.
    Py_ssize_t capacity = minimum_capacity;
    while (overloaded(survivors, capacity)) {
        capacity *= 2;
    }
    CacheEntry* slots = allocate(capacity);
    if (slots == nullptr) {
        return -1;
    }
    for (Py_ssize_t index = 0; index < capacity_; ++index) {
        CacheEntry& entry = slots_[index];
        if (entry.stem == nullptr) {
            continue;
        }
        if (entry.last_use > threshold) {
            place(slots, capacity, entry);
        }
        else {
            release(entry);
        }
    }
    adopt(slots, capacity, survivors);
    return 0;
}

void StemCache::clear()
{
    for (Py_ssize_t index = 0; index < capacity_; ++index) {
        if (slots_[index].stem != nullptr) {
            release(slots_[index]);
        }
    }
    // Back to the state of a new cache; the next insert() allocates a table again.
    adopt(nullptr, 0, 0);
}

}  // namespace radikon
