#include "pipeline/merge_exposure_choice.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

TEST(ClampExposure, KeepsTheLongExposureWithinTheValidatedRange) {
    const Gl128Model model = makeOpticFilm8100V2();
    struct Case {
        int dpi;
        int exposure;
        int expected;
    };
    const std::vector<Case> cases = {
        {600, 200000, 85000},  // 12 binned lines, capped by meLongClampMax
        {600, 1000, 14000},    // never below meLongClampMin
        {150, 50000, 50000},   // below the ASIC's lowest resolution: treated as 600
        {2400, 85000, 85000},  // 3 lines
        {3600, 100000, 85000}, {4800, 85000, 64000},  // 1 line: the native maximum
        {7200, 70000, 64000},  {7200, 20000, 20000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clampExposure(model, c.dpi, c.exposure), c.expected)
            << c.dpi << " dpi, " << c.exposure;
    }
}

// A short pass whose interior holds one value per channel, framed by a border of 4 % that
// is much darker (the film holder), which must not count.
SampleBlock shortPass(std::array<uint16_t, 3> interior) {
    SampleBlock block(100, 100);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 100; ++x) {
            const bool border = x < 4 || x >= 96 || y < 4 || y >= 96;
            for (int c = 0; c < 3; ++c) {
                block.row(y)[3 * x + c] =
                    border ? uint16_t{50} : interior[static_cast<std::size_t>(c)];
            }
        }
    }
    return block;
}

TEST(ChooseLongExposure, ScalesTheShortExposureToLiftTheDenseEnd) {
    const Gl128Model model = makeOpticFilm8100V2();
    struct Case {
        std::array<uint16_t, 3> interior;
        int dpi;
        int shortExposure;
        LongExposureChoice expected;
    };
    const std::vector<Case> cases = {
        // Densest channel at 2000: gain 5, 70000 proposed.
        {{2000, 5000, 8000}, 2400, 14000, {70000, 70000, "adaptive"}},
        {{2000, 5000, 8000}, 4800, 14000, {64000, 70000, "clamped to validated hardware maximum"}},
        {{5000, 2000, 8000}, 600, 14000, {70000, 70000, "adaptive"}},
        // A thin negative needs no more light than the short pass had.
        {{20000, 15000, 10000}, 2400, 14000, {42000, 14000, "clamped to adaptive minimum"}},
        {{40000, 40000, 40000}, 2400, 14000, {42000, 3500, "clamped to adaptive minimum"}},
        // Completely dense: the ratio limit of 7 × 14000 is above the hardware limit.
        {{0, 0, 0}, 2400, 14000, {85000, 140000000, "clamped to validated hardware maximum"}},
        // No short exposure to scale.
        {{2000, 5000, 8000}, 2400, 0, {42000, 42000, "fallback"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseLongExposure(shortPass(c.interior), model, c.dpi, c.shortExposure),
                  c.expected)
            << c.interior[0] << "/" << c.interior[1] << "/" << c.interior[2] << " at " << c.dpi;
    }
}

TEST(ChooseLongExposure, ReportsWhenTheLimitsContradictEachOther) {
    Gl128Model model = makeOpticFilm8100V2();
    // A short exposure so short that seven times it is still below the adaptive minimum.
    const auto choice = chooseLongExposure(shortPass({2000, 2000, 2000}), model, 2400, 5000);
    EXPECT_EQ(choice, (LongExposureChoice{35000, 25000,
                                          "clamped to validated hardware maximum (min>max)"}));
}

}  // namespace
}  // namespace lumivex
