// Where the bytes of an image pass go while they arrive. The reader asks for room for its
// next bulk request, reads straight into it and then reports the bytes as arrived, so a
// consumer can work on the lines it already has while the scanner is still sending (and
// need not hold the whole pass).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/large_buffer.h"

namespace lumivex {

// The bytes of a whole image pass. The reader writes every byte before it returns the
// buffer (or throws and drops it), so the pass is not zeroed first.
using RawPassBytes = std::vector<uint8_t, UninitialisedBufferAllocator<uint8_t>>;

class ImageDataSink {
  public:
    virtual ~ImageDataSink() = default;
    // Room for the next `bytes` bytes of the pass, valid until arrived() is called.
    virtual std::span<uint8_t> space(std::size_t bytes) = 0;
    // The first `bytes` bytes of the last room given out now hold pass data.
    virtual void arrived(std::size_t bytes) = 0;
};

}  // namespace lumivex
