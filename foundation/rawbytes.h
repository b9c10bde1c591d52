// Byte buffers that a read or a copy fills: growing one leaves the new
// bytes as they are instead of zeroing them first, a pass over the memory
// that costs as much as the read into it. A buffer of a megabyte or more
// (a whole file read into memory) is a mapping of its own, given back to
// the system when it is freed: from the allocator's arenas such buffers,
// freed between other threads' allocations, left holes that kept the
// process's memory near its highest.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// Buffers of at least this many bytes are mappings of their own.
constexpr size_t RAW_BYTES_OWN_MAPPING = 1 << 20;

template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() noexcept = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    T* allocate(size_t n) {
        if (n * sizeof(T) < RAW_BYTES_OWN_MAPPING) return std::allocator<T>::allocate(n);
        void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) < RAW_BYTES_OWN_MAPPING) return std::allocator<T>::deallocate(p, n);
        munmap(p, n * sizeof(T));
    }
};

using RawBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;
