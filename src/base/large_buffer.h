// Storage for full-resolution pictures and passes. A 7200-dpi pass is about 450 MB and a grey
// picture about 150 MB; touching that much fresh memory a 4 KiB page at a time costs more than
// the image work itself on many machines (every page is a fault, and in a virtual machine a
// slow one). Large arrays are therefore offered to the kernel for transparent huge pages
// before they are first written, which cuts the faults by up to 512. Small arrays come from
// the ordinary heap. Elements are value-initialised as in any std::vector, except with
// UninitialisedBufferAllocator, which leaves them as the kernel delivered the pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumivex {

// Arrays from this size on get huge-page treatment.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

// Advises the kernel to back the whole pages inside [data, data + bytes) with huge pages.
// Only advice: small ranges and systems without transparent huge pages are left alone.
void adviseHugePages(const void* data, std::size_t bytes) noexcept;

// A plain vector of `count` value-initialised elements whose storage got the huge-page
// advice before the initialisation touched it; it moves into sample blocks unchanged.
template <class T>
std::vector<T> largeVector(std::size_t count) {
    std::vector<T> out;
    out.reserve(count);
    adviseHugePages(out.data(), count * sizeof(T));
    out.resize(count);
    return out;
}

namespace detail {
void* allocateLargeBuffer(std::size_t bytes);
void deallocateLargeBuffer(void* pointer, std::size_t bytes) noexcept;
}  // namespace detail

// An allocator that places large arrays on 2 MiB boundaries with the huge-page advice, for
// containers that grow and copy freely (every allocation gets the treatment, not only the
// first).
template <class T>
struct LargeBufferAllocator {
    using value_type = T;

    LargeBufferAllocator() noexcept = default;
    template <class U>
    LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(detail::allocateLargeBuffer(n * sizeof(T)));
    }
    void deallocate(T* pointer, std::size_t n) noexcept {
        detail::deallocateLargeBuffer(pointer, n * sizeof(T));
    }

    template <class U>
    friend bool operator==(const LargeBufferAllocator&, const LargeBufferAllocator<U>&) noexcept {
        return true;
    }
};

// LargeBufferAllocator for arrays that are written in full right after they are made: an
// element made without a value (vector(n), resize(n)) is left uninitialised. Zeroing a
// 450 MB block first would be a whole extra pass over memory, and done on one thread it
// also takes every page fault there instead of on the threads that then fill the block.
// Elements made with a value (vector(n, 0)) are initialised as usual.
template <class T>
struct UninitialisedBufferAllocator : LargeBufferAllocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedBufferAllocator<U>;
    };

    UninitialisedBufferAllocator() noexcept = default;
    template <class U>
    UninitialisedBufferAllocator(const UninitialisedBufferAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    friend bool operator==(const UninitialisedBufferAllocator&,
                           const UninitialisedBufferAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace lumivex
