// Fresh sample arrays for the exposure pipeline. A 7200-dpi pass is about 450 MB; touching
// that much new memory a 4 KiB page at a time costs more than the warp or the merge itself
// (every page is a fault, and a slow one in a virtual machine). Large arrays are therefore
// offered to the kernel for transparent huge pages before they are first written, which cuts
// the faults by up to 512. The arrays stay ordinary std::vectors, so they move into sample
// blocks unchanged.
#pragma once

#include <cstddef>
#include <vector>

namespace lumivex {

// Advises the kernel to back the whole pages inside [data, data + bytes) with huge pages.
// Only advice: small ranges and systems without transparent huge pages are left alone.
void adviseHugePages(const void* data, std::size_t bytes) noexcept;

// A vector of `count` value-initialised elements whose storage got the huge-page advice
// before the initialisation touched it.
template <class T>
std::vector<T> largeVector(std::size_t count) {
    std::vector<T> out;
    out.reserve(count);
    adviseHugePages(out.data(), count * sizeof(T));
    out.resize(count);
    return out;
}

}  // namespace lumivex
