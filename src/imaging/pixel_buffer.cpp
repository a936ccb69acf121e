/*
 * Requests below kLargeBufferBytes come from operator new and larger ones from aligned_alloc, so
 * the byte count given on release picks the matching way to free and must equal the one requested.
 */
#include "imaging/pixel_buffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace lumivex::detail {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundedToHugePages(std::size_t bytes) {
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}
}  // namespace

void* allocateLargeBuffer(std::size_t bytes) {
    if (bytes < kLargeBufferBytes) {
        return ::operator new(bytes);
    }
    // aligned_alloc wants a size that is a multiple of the alignment: 5 MiB becomes 6 MiB.
    const std::size_t rounded = roundedToHugePages(bytes);
    void* pointer = std::aligned_alloc(kHugePage, rounded);
    if (!pointer) {
        throw std::bad_alloc();
    }
    // Only advice: where huge pages are off, the buffer simply stays on small pages.
    ::madvise(pointer, rounded, MADV_HUGEPAGE);
    return pointer;
}

void deallocateLargeBuffer(void* pointer, std::size_t bytes) noexcept {
    if (bytes < kLargeBufferBytes) {
        ::operator delete(pointer);
    } else {
        std::free(pointer);
    }
}

}  // namespace lumivex::detail
