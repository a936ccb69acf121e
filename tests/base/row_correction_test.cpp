// The row correction on its own: the clamp's count of changed pixels and the corrected
// samples, over every sample value, with and without a gain, on border and interior rows.
#include "base/row_correction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/sample_rounding.h"

namespace lumivex {
namespace {

using detail::roundToSample;

// 65536 pixels: channel R runs through every value upwards, G downwards, B in a stride.
std::vector<uint16_t> everyValueRow() {
    std::vector<uint16_t> row(65536 * 3);
    for (int x = 0; x < 65536; ++x) {
        row[x * 3] = static_cast<uint16_t>(x);
        row[x * 3 + 1] = static_cast<uint16_t>(65535 - x);
        row[x * 3 + 2] = static_cast<uint16_t>((x * 7919) & 0xFFFF);
    }
    return row;
}

TEST(RowCorrection, ClampCountsAndLimitsTheScaledBorderPixels) {
    constexpr int kWidth = 65536;
    const std::vector<uint16_t> row = everyValueRow();
    // Ten such rows, for reading single pixels of any of them.
    std::vector<uint16_t> block;
    for (int y = 0; y < 10; ++y) {
        block.insert(block.end(), row.begin(), row.end());
    }
    struct Case {
        const char* name;
        std::optional<float> gain;
        std::array<uint16_t, 3> limit;
    };
    const Case cases[] = {
        {"no gain", std::nullopt, {40000, 42000, 38000}},
        {"gain", 1.654f, {40000, 42000, 38000}},
        {"gain with a limit it cannot reach", 1.3f, {1, 65535, 30001}},
        {"gain below one", 0.7f, {20000, 45000, 100}},
    };
    // Row 0 is border all along; rows 1 to 9 only outside columns 1000 .. kWidth - 1000.
    const InteriorWindow interior{1, 10, 1000, kWidth - 1000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RowCorrection correction;
        correction.gain = c.gain;
        correction.borderLimit = c.limit;
        correction.interior = interior;
        for (int y : {0, 1, 5, 9}) {
            SCOPED_TRACE(y);
            int64_t expectedCount = 0;
            std::vector<uint16_t> expected(row.size());
            for (int x = 0; x < kWidth; ++x) {
                const bool border = y == 0 || x < interior.colStart || x >= interior.colEnd;
                bool over = false;
                for (int ch = 0; ch < 3; ++ch) {
                    const uint16_t v = row[x * 3 + ch];
                    uint16_t scaled = c.gain ? roundToSample(*c.gain * static_cast<float>(v)) : v;
                    if (border && scaled > c.limit[ch]) {
                        over = true;
                        scaled = c.limit[ch];
                    }
                    expected[x * 3 + ch] = scaled;
                }
                expectedCount += over ? 1 : 0;
            }
            EXPECT_EQ(correction.clampedPixels(row.data(), y, kWidth), expectedCount);
            std::vector<uint16_t> corrected = row;
            correction.apply(corrected.data(), y, kWidth);
            EXPECT_TRUE(corrected == expected);
            // The same pixels one by one, and mirrored.
            for (int x : {0, 999, 1000, 30000, kWidth - 1001, kWidth - 1000, kWidth - 1}) {
                const std::array<uint16_t, 3> want{expected[x * 3], expected[x * 3 + 1],
                                                   expected[x * 3 + 2]};
                EXPECT_EQ(correction.pixel(block.data(), kWidth, x, y), want) << x;
                RowCorrection mirrored = correction;
                mirrored.mirror = true;
                EXPECT_EQ(mirrored.pixel(block.data(), kWidth, kWidth - 1 - x, y), want) << x;
            }
        }
    }
}

}  // namespace
}  // namespace lumivex
