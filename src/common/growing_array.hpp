// An array of plain values that grows as it is appended to, in memory from `Memory`
// (common/memory.hpp): a failed allocation is a return value, never an abort.
#pragma once

#include "common/memory.hpp"

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace radikon {

template <typename T, typename Memory = InterpreterMemory>
class GrowingArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    GrowingArray() = default;
    // Room for `expected` items from the first append, so that an array whose size is
    // known roughly is not copied as it grows.
    explicit GrowingArray(Py_ssize_t expected) : first_capacity_(std::max<Py_ssize_t>(expected, 1024)) {}
    GrowingArray(const GrowingArray&) = delete;
    GrowingArray& operator=(const GrowingArray&) = delete;
    ~GrowingArray() { Memory::free(items_); }

    // Returns 0, or -1 when out of memory (Memory::failed() called) with the array unchanged.
    int append(const T& item)
    {
        if (size_ == capacity_ && grow() < 0) {
            return -1;
        }
        items_[size_++] = item;
        return 0;
    }

    // Room for `count` more items, which the caller then writes: their first place, or null when out
    // of memory, the array unchanged.
    T* extend(Py_ssize_t count)
    {
        T* room = reserve(count);
        if (room != nullptr) {
            commit(count);
        }
        return room;
    }

    // Room for at least `count` more items past the last, which the caller writes and then adds
    // with commit(): their first place, or null when out of memory, the array unchanged.
    T* reserve(Py_ssize_t count)
    {
        while (count > capacity_ - size_) {
            if (grow() < 0) {
                return nullptr;
            }
        }
        return items_ + size_;
    }

    // Adds the `count` items written past the last, in room that reserve() gave.
    void commit(Py_ssize_t count) { size_ += count; }

    Py_ssize_t capacity() const { return capacity_; }

    // Empties the array. Its memory stays for what comes next, unless that is more than eight
    // times what it held (and than it starts with): one burst must not keep its peak for good.
    void clear()
    {
        if (capacity_ > first_capacity_ && capacity_ / 8 > size_) {
            Memory::free(items_);
            items_ = nullptr;
            capacity_ = 0;
        }
        size_ = 0;
    }

    // Hands the items' memory to the caller, who frees it with Memory::free; the array is then
    // empty.
    T* release()
    {
        size_ = capacity_ = 0;
        return std::exchange(items_, nullptr);
    }

    Py_ssize_t size() const { return size_; }
    T* data() { return items_; }
    const T* data() const { return items_; }
    T& operator[](Py_ssize_t index) { return items_[index]; }
    const T& operator[](Py_ssize_t index) const { return items_[index]; }

private:
    int grow()
    {
        if (capacity_ > PY_SSIZE_T_MAX / 2 / static_cast<Py_ssize_t>(sizeof(T))) {
            Memory::failed();
            return -1;
        }
        const Py_ssize_t capacity = capacity_ == 0 ? first_capacity_ : 2 * capacity_;
        T* items = static_cast<T*>(Memory::resize(items_, static_cast<std::size_t>(capacity) * sizeof(T)));
        if (items == nullptr) {
            Memory::failed();
            return -1;
        }
        items_ = items;
        capacity_ = capacity;
        return 0;
    }

    T* items_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = 0;
    Py_ssize_t first_capacity_ = 1024;
};

}  // namespace radikon
