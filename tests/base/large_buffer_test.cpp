/*
 * Checks that storage from LargeBufferAllocator starts zeroed, is aligned to 2 MiB from the size
 * threshold up, and keeps its contents through copies and growth, and that largeVector returns an
 * ordinary zeroed std::vector.
 */
#include "base/large_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace lumivex {
namespace {

using PixelBuffer = std::vector<uint16_t, LargeBufferAllocator<uint16_t>>;

TEST(LargeBuffer, AllocatorValueInitialisesAtEverySize) {
    struct Case {
        std::size_t count;
        bool hugePageAligned;
    };
    // Counts are elements of two bytes, while the threshold is in bytes, hence the halves. The
    // third case is one element short of it; its later resize to twice the size plus one takes it
    // across.
    const Case cases[] = {
        {0, false},
        {1000, false},
        {kLargeBufferBytes / 2 - 1, false},
        {kLargeBufferBytes / 2, true},  // exactly the threshold in bytes
        {kLargeBufferBytes * 3, true},
    };
    for (const Case& c : cases) {
        PixelBuffer buffer(c.count);
        ASSERT_EQ(buffer.size(), c.count);
        std::size_t nonZero = 0;
        for (uint16_t v : buffer) {
            nonZero += v != 0;
        }
        EXPECT_EQ(nonZero, 0u) << c.count;
        if (c.hugePageAligned) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % (2u << 20), 0u) << c.count;
        }
        if (c.count > 0) {
            buffer.back() = 7;
            PixelBuffer copy = buffer;
            EXPECT_EQ(copy, buffer);
            buffer.resize(buffer.size() * 2 + 1, 9);  // moves between the two kinds of storage
            EXPECT_EQ(buffer[c.count - 1], 7);
            EXPECT_EQ(buffer.back(), 9);
        }
    }
}

TEST(LargeBuffer, LargeVectorIsAPlainZeroedVector) {
    // The last count is in elements, so it asks for twice the threshold in bytes.
    for (std::size_t count : {std::size_t{0}, std::size_t{10}, kLargeBufferBytes}) {
        std::vector<uint16_t> v = largeVector<uint16_t>(count);
        ASSERT_EQ(v.size(), count);
        EXPECT_EQ(std::count(v.begin(), v.end(), 0), static_cast<std::ptrdiff_t>(count));
    }
}

}  // namespace
}  // namespace lumivex
