/*
 * Serves big arrays from 2 MiB-aligned memory and leaves smaller ones to operator new. Allocation
 * and release each compare the byte count with kLargeBufferBytes, so both must be given the same
 * count. An atomic switch, set through fault_seams, makes allocation throw instead.
 */
#include "base/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/fault_seams.h"

namespace lumivex {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::atomic<bool> failAllocations{false};

std::size_t roundedToHugePages(std::size_t bytes) {
    // Rounds up: 5 MiB becomes 6 MiB, while 4 MiB stays as it is.
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

void adviseHugePages(const void* data, std::size_t bytes) noexcept {
    if (data == nullptr || bytes < kLargeBufferBytes) {
        return;
    }
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const auto page = static_cast<std::uintptr_t>(pageSize > 0 ? pageSize : 4096);
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // madvise needs a page-aligned start, so the start rounds up and the end down; partial pages
    // at either edge are left out.
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + bytes) / page * page;
    if (last > first) {
        // The result is deliberately ignored: without huge pages the array simply stays on
        // small pages.
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

namespace detail {

void* allocateLargeBuffer(std::size_t bytes) {
    if (failAllocations.load(std::memory_order_relaxed)) {
        throw std::bad_alloc();
    }
    if (bytes < kLargeBufferBytes) {
        return ::operator new(bytes);
    }
    const std::size_t rounded = roundedToHugePages(bytes);
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounded count.
    void* pointer = std::aligned_alloc(kHugePage, rounded);
    if (!pointer) {
        throw std::bad_alloc();
    }
    adviseHugePages(pointer, rounded);
    return pointer;
}

void deallocateLargeBuffer(void* pointer, std::size_t bytes) noexcept {
    if (bytes < kLargeBufferBytes) {
        ::operator delete(pointer);
    } else {
        std::free(pointer);
    }
}

}  // namespace detail

void fault_seams::failLargeBufferAllocations(bool fail) noexcept {
    failAllocations.store(fail, std::memory_order_relaxed);
}

}  // namespace lumivex
