#include "pipeline/warp_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace lumivex {
namespace {

// Below this the ordinary heap serves the array and the advice would not pay.
constexpr std::size_t kHugePageThreshold = std::size_t{4} << 20;

}  // namespace

void adviseHugePages(const void* data, std::size_t bytes) noexcept {
    if (data == nullptr || bytes < kHugePageThreshold) {
        return;
    }
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const auto page = static_cast<std::uintptr_t>(pageSize > 0 ? pageSize : 4096);
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + bytes) / page * page;
    if (last > first) {
        // The result is deliberately ignored: without huge pages the array simply stays on
        // small pages.
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

}  // namespace lumivex
