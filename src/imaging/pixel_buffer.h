// PixelBuffer: the storage of full-resolution pictures. A 7200 dpi frame is about 150 MB per
// grey picture; touching that much fresh memory a 4 KiB page at a time costs more than the
// conversion itself on many machines (every page is a fault, and in a virtual machine a slow
// one). Buffers this large are therefore placed on 2 MiB boundaries and offered to the kernel
// for transparent huge pages, which cuts the faults by a factor of 512. Small buffers come
// from the ordinary heap. Elements are value-initialised as in any std::vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace lumivex {

namespace detail {
// Buffers from this size on get huge-page treatment.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;
void* allocateLargeBuffer(std::size_t bytes);
void deallocateLargeBuffer(void* pointer, std::size_t bytes) noexcept;
}  // namespace detail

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

using PixelBuffer = std::vector<uint16_t, LargeBufferAllocator<uint16_t>>;

}  // namespace lumivex
