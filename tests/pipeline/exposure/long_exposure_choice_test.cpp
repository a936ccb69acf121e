#include "pipeline/exposure/long_exposure_choice.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

// The OpticFilm 8100's limits, with the upper bound it has at the given resolution.
LongExposureLimits limitsUpTo(int validatedMax) {
    LongExposureLimits limits;
    limits.validatedMin = 14000;
    limits.validatedMax = validatedMax;
    limits.adaptiveMin = 42000;
    limits.adaptiveMax = 85000;
    limits.hardwareMax = 85000;
    limits.maxRatio = 7.0;
    limits.densePercentile = 5.0;
    limits.targetDenseLevel = 10000.0;
    limits.fallback = 42000;
    return limits;
}

TEST(ClampExposure, KeepsTheExposureWithinTheValidatedRange) {
    struct Case {
        int validatedMax;
        int exposure;
        int expected;
    };
    const std::vector<Case> cases = {
        {85000, 200000, 85000}, {85000, 1000, 14000}, {64000, 70000, 64000},
        {64000, 20000, 20000},  {10000, 1000, 10000},  // the upper bound wins
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clampExposure(limitsUpTo(c.validatedMax), c.exposure), c.expected)
            << c.validatedMax << ", " << c.exposure;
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
    struct Case {
        std::array<uint16_t, 3> interior;
        int validatedMax;
        int shortExposure;
        LongExposureChoice expected;
    };
    const std::vector<Case> cases = {
        // Densest channel at 2000: gain 5, 70000 proposed.
        {{2000, 5000, 8000}, 85000, 14000, {70000, 70000, "adaptive"}},
        {{2000, 5000, 8000}, 64000, 14000, {64000, 70000, "clamped to validated hardware maximum"}},
        {{5000, 2000, 8000}, 85000, 14000, {70000, 70000, "adaptive"}},
        // A thin negative needs no more light than the short pass had.
        {{20000, 15000, 10000}, 85000, 14000, {42000, 14000, "clamped to adaptive minimum"}},
        {{40000, 40000, 40000}, 85000, 14000, {42000, 3500, "clamped to adaptive minimum"}},
        // Completely dense: the ratio limit of 7 × 14000 is above the hardware limit.
        {{0, 0, 0}, 85000, 14000, {85000, 140000000, "clamped to validated hardware maximum"}},
        // No short exposure to scale.
        {{2000, 5000, 8000}, 85000, 0, {42000, 42000, "fallback"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            chooseLongExposure(shortPass(c.interior), limitsUpTo(c.validatedMax), c.shortExposure),
            c.expected)
            << c.interior[0] << "/" << c.interior[1] << "/" << c.interior[2] << " up to "
            << c.validatedMax;
    }
}

TEST(ChooseLongExposure, ReportsWhenTheLimitsContradictEachOther) {
    // A short exposure so short that seven times it is still below the adaptive minimum.
    const auto choice = chooseLongExposure(shortPass({2000, 2000, 2000}), limitsUpTo(85000), 5000);
    EXPECT_EQ(choice, (LongExposureChoice{35000, 25000,
                                          "clamped to validated hardware maximum (min>max)"}));
}

}  // namespace
}  // namespace lumivex
