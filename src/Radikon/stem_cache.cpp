#include "stem_cache.hpp"

#include "process_once.hpp"

#include <cstring>

namespace radikon {

namespace {

constexpr Py_ssize_t minimum_capacity = 16;

std::uint64_t mix(std::uint64_t value)
{
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

// The first and the last `Unit` of `size` bytes (one to two units), side by side in one integer.
template <typename Unit>
std::uint64_t load_ends(const char* data, std::size_t size)
{
    Unit first;
    Unit last;
    std::memcpy(&first, data, sizeof(Unit));
    std::memcpy(&last, data + size - sizeof(Unit), sizeof(Unit));
    return static_cast<std::uint64_t>(last) << (8 * sizeof(Unit)) | first;
}

// The bytes at `data`, `size` of them (at most eight), as one integer. Two loads that overlap
// where `size` is not a power of two cover every byte and read none outside the key, so for a
// given size the value tells the bytes apart, and no call to memcpy is needed.
std::uint64_t load_short(const char* data, std::size_t size)
{
    if (size >= 4) {
        return load_ends<std::uint32_t>(data, size);
    }
    if (size >= 2) {
        return load_ends<std::uint16_t>(data, size);
    }
    return size == 1 ? static_cast<unsigned char>(data[0]) : 0;
}

std::uint64_t load_eight(const char* data)
{
    std::uint64_t chunk;
    std::memcpy(&chunk, data, 8);
    return chunk;
}

// Equal sizes assumed. Keys are a few bytes long, so the same loads beat a call to memcmp.
bool same_bytes(const char* left, const char* right, std::size_t size)
{
    if (size <= 8) {
        return load_short(left, size) == load_short(right, size);
    }
    for (std::size_t offset = 0; offset + 8 < size; offset += 8) {
        if (load_eight(left + offset) != load_eight(right + offset)) {
            return false;
        }
    }
    return load_eight(left + size - 8) == load_eight(right + size - 8);
}

}  // namespace

void StemCache::set_hash_seed(std::uint64_t seed)
{
    static ProcessOnce once;
    once.run([seed] { hash_seed_ = mix(seed); });
}

// Words are short: eight bytes at a time, each folded in with a strong mix. The last eight
// bytes of a longer key are read in one load that may overlap the chunk before them; the size
// is part of the state, so keys of different sizes stay apart.
std::uint64_t StemCache::hash(std::string_view bytes)
{
    const std::size_t size = bytes.size();
    const char* data = bytes.data();
    std::uint64_t state = hash_seed_ ^ (size * 0x9e3779b97f4a7c15ULL);
    if (size <= 8) {
        return mix(state ^ load_short(data, size));
    }
    for (std::size_t offset = 0; offset + 8 < size; offset += 8) {
        state = mix(state ^ load_eight(data + offset));
    }
    return mix(state ^ load_eight(data + size - 8));
}

CacheEntry* StemCache::find(std::string_view key, std::uint64_t hash) const
{
    if (capacity_ == 0) {
        return nullptr;
    }
    const std::uint64_t mask = static_cast<std::uint64_t>(capacity_) - 1;
    for (std::uint64_t index = hash & mask;; index = (index + 1) & mask) {
        CacheEntry& slot = slots_[index];
        if (slot.stem == nullptr) {
            return nullptr;
        }
        if (slot.hash == hash && slot.key_size == key.size() &&
            same_bytes(slot.key().data(), key.data(), key.size())) {
            return &slot;
        }
    }
}

CacheEntry* StemCache::allocate(Py_ssize_t capacity)
{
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
    slots[index] = entry;
}

// Moves every entry into `slots` and makes it the table.
void StemCache::adopt(CacheEntry* slots, Py_ssize_t capacity, Py_ssize_t size)
{
    PyMem_Free(slots_);
    slots_ = slots;
    capacity_ = capacity;
    size_ = size;
}

int StemCache::insert(std::string_view key, std::uint64_t hash, PyObject* stem,
                      std::int64_t last_use)
{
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
    Py_ssize_t survivors = 0;
    for (Py_ssize_t index = 0; index < capacity_; ++index) {
        survivors += slots_[index].stem != nullptr && slots_[index].last_use > threshold;
    }
    if (survivors == 0) {
        clear();
        return 0;
    }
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
    adopt(nullptr, 0, 0);
}

}  // namespace radikon
