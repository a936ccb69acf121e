// Tests of the pure calibration steps: offset encoding, gain solve, strip statistics, the
// shading table and its checks, and the fitting of host references.
#include <gtest/gtest.h>

#include "support/scanner_error_capture.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/scanner_error.h"
#include "calibration/afe_calibration.h"
#include "calibration/calibrator.h"
#include "calibration/shading_calibration.h"

namespace lumivex {
namespace {

using testing::thrownBy;

// Interleaved 16-bit little-endian samples, three per pixel.
std::vector<uint8_t> interleaved(const std::vector<std::array<int, 3>>& pixels) {
    // The low byte goes first, and the pixels follow each other without gaps, so pixel p, channel
    // c starts at byte 6·p + 2·c. Values must fit into 16 bits, as higher bits would be lost.
    std::vector<uint8_t> bytes;
    for (const auto& p : pixels) {
        for (int v : p) {
            bytes.push_back(static_cast<uint8_t>(v & 0xFF));
            bytes.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    return bytes;
}

int word(const std::vector<uint8_t>& bytes, std::size_t at) {
    // The shift binds tighter than the or, so this joins low byte and high byte. The position is
    // counted in bytes, not words.
    return bytes[at] | bytes[at + 1] << 8;
}

// --- AFE ----------------------------------------------------------------------------------

TEST(OffsetEncoding, SignAndMagnitudeWithClamp) {
    struct Case {
        int code;
        int encoded;
    };
    // Bit 8 holds the sign and the lower 8 bits the magnitude: -95 becomes 256 + 95 = 351. The
    // magnitude is limited to 255 before encoding, since -256 would otherwise spill into the sign
    // bit.
    const Case cases[] = {{0, 0},     {1, 1},      {255, 255},  {300, 255},  {-1, 257},
                          {-95, 351}, {-255, 511}, {-256, 511}, {-1000, 511}};
    for (const auto& c : cases) {
        EXPECT_EQ(encodeOffset(c.code), c.encoded) << c.code;
        // Decoding gives back the clamped code, so the round trip is exact only within -255..255.
        EXPECT_EQ(decodeOffset(c.encoded), std::clamp(c.code, -255, 255)) << c.code;
    }
    EXPECT_EQ(encodeOffsets({-95, 0, 23}), (std::array<int, 3>{351, 0, 23}));
}

TEST(GainCodes, SolveForTargetAndClamp) {
    struct Case {
        double mean;
        double target;
        int code;
    };
    // The code solves mean x 75.6 / (75.6 - code) = target and is rounded down so that the target
    // is not exceeded. For 25000 and 50000, code 37 gives a factor of 1.959 and a white of about
    // 48964, while 38 would give about 50266.
    const Case cases[] = {
        {0, 50000, 63},      // 75.6 -> 75, clamped to 63
        {50000, 50000, 0},   // already at target: floor(0) = 0
        {60000, 50000, 0},   // above target: negative, clamped to 0
        {25000, 50000, 37},  // floor(75.6 - 37.8) = 37
        {40000, 50518, 15},  // floor(75.6 - 59.86...) = 15
        {12600, 50400, 56},  // floor(75.6 - 18.9) = 56
    };
    for (const auto& c : cases) {
        auto codes = gainCodes({c.mean, c.mean, c.mean}, {c.target, c.target, c.target});
        EXPECT_EQ(codes, (std::array<int, 3>{c.code, c.code, c.code})) << c.mean << "/" << c.target;
    }
    // Channels are independent.
    EXPECT_EQ(gainCodes({0, 50518, 25000}, {50518, 50518, 50000}), (std::array<int, 3>{63, 0, 37}));
}

TEST(AfeStripPeriods, DivisorChangesAt3600) {
    struct Case {
        int dpi;
        int narrow;
        int wide;
    };
    // 3599 and 3600 lie on either side of the switch: the higher resolution already takes the
    // longer periods.
    const Case cases[] = {{600, 10979, 13445},
                          {2400, 10979, 13445},
                          {3599, 10979, 13445},
                          {3600, 11107, 16040},
                          {7200, 11107, 16040}};
    for (const auto& c : cases) {
        EXPECT_EQ(afeStripPeriods(c.dpi), (AfeStripPeriods{c.narrow, c.wide})) << c.dpi;
    }
}

TEST(AfeReusable, SameLinePeriodsOnly) {
    struct Case {
        std::optional<int> stored;
        int wanted;
        bool reusable;
    };
    // What counts is whether both resolutions use the same strip periods, not whether they are
    // equal. 1200 and 2400 share 10979 and 13445, so the result can be reused; 2400 and 3600 do
    // not. Without a stored resolution there is nothing to reuse.
    const Case cases[] = {{std::nullopt, 600, false}, {600, 600, true},   {1200, 2400, true},
                          {2400, 3600, false},        {3600, 7200, true}, {7200, 600, false},
                          {3599, 3600, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(afeReusable(c.stored, c.wanted), c.reusable)
            << c.stored.value_or(-1) << " -> " << c.wanted;
    }
}

TEST(OpticalBlackMeans, AveragesPixels2To55Only) {
    // Pixels 0, 1 and 56 on carry values that would show in the mean if included.
    std::vector<std::array<int, 3>> pixels(60, {60000, 60000, 60000});
    // These are 54 pixels, 27 even and 27 odd, which makes the mean of channel 0 exactly 100.5.
    // The surrounding 60000s would shift it by hundreds if one pixel too many were taken.
    for (int p = 2; p < 56; ++p) {
        // Channel 0 alternates 100/101 (mean 100.5), channel 1 counts up, channel 2 fixed.
        pixels[p] = {100 + (p % 2), p, 7};
    }
    auto means = opticalBlackMeans(interleaved(pixels));
    EXPECT_DOUBLE_EQ(means[0], 100.5);
    EXPECT_DOUBLE_EQ(means[1], (2 + 55) / 2.0);
    EXPECT_DOUBLE_EQ(means[2], 7.0);

    auto strip = interleaved(pixels);
    // Reading up to pixel 55 needs 56 pixels of 6 bytes, or 336 bytes. The skipped pixels 0 and 1
    // still count towards the length, and one byte less is an error.
    strip.resize(336);
    EXPECT_NO_THROW(opticalBlackMeans(strip));
    strip.resize(335);
    auto e = thrownBy([&] { opticalBlackMeans(strip); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::calibration);
    EXPECT_EQ(e.message(), "strip too short for optical black");
}

TEST(StripMeans, InterleavedAndPlanarLayouts) {
    // Four pixels; interleaved p0c0 p0c1 p0c2 p1c0 ...; the same words read planar are
    // c0: w0..w3, c1: w4..w7, c2: w8..w11.
    std::vector<std::array<int, 3>> pixels{{1, 2, 3}, {5, 6, 7}, {9, 10, 11}, {13, 14, 15}};
    auto bytes = interleaved(pixels);
    auto inter = stripMeans(bytes, 4, false);
    EXPECT_DOUBLE_EQ(inter[0], (1 + 5 + 9 + 13) / 4.0);
    EXPECT_DOUBLE_EQ(inter[1], (2 + 6 + 10 + 14) / 4.0);
    EXPECT_DOUBLE_EQ(inter[2], (3 + 7 + 11 + 15) / 4.0);
    // The same 12 words are now split into three runs of four. Channel 0 takes the first four
    // words, 1, 2, 3 and 5, instead of every third one.
    auto planar = stripMeans(bytes, 4, true);
    EXPECT_DOUBLE_EQ(planar[0], (1 + 2 + 3 + 5) / 4.0);
    EXPECT_DOUBLE_EQ(planar[1], (6 + 7 + 9 + 10) / 4.0);
    EXPECT_DOUBLE_EQ(planar[2], (11 + 13 + 14 + 15) / 4.0);
    // Only the first n pixels count.
    EXPECT_DOUBLE_EQ(stripMeans(bytes, 2, false)[0], 3.0);

    // Five pixels need 30 bytes and the strip has 24. The length is checked before reading, so
    // this ends in an error rather than a mean over fewer pixels.
    auto e = thrownBy([&] { stripMeans(bytes, 5, false); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::calibration);
    EXPECT_EQ(e.message(), "strip too short");
}

TEST(ListText, BracketsAndCommas) {
    EXPECT_EQ(listText({-95, 0, 23}), "[-95, 0, 23]");
}

// --- Shading table ------------------------------------------------------------------------

TEST(ColumnMeans, AveragesLinesPerPixelWithTiesToEven) {
    // 2 pixels x 2 lines. Pixel 0 channel 0: 1 and 2 (1.5 -> 2); channel 1: 2 and 3
    // (2.5 -> 2); channel 2: 65535 twice. Pixel 1: 10/20, 0/1 (0.5 -> 0), 7/8 (7.5 -> 8).
    std::vector<std::array<int, 3>> line0{{1, 2, 65535}, {10, 0, 7}};
    std::vector<std::array<int, 3>> line1{{2, 3, 65535}, {20, 1, 8}};
    // Lines are stored one after the other, so the second line is appended whole. The averages run
    // over the same pixel and channel in both lines, not over neighbouring pixels.
    auto bytes = interleaved(line0);
    auto more = interleaved(line1);
    bytes.insert(bytes.end(), more.begin(), more.end());

    auto means = columnMeans(bytes, 2, 2);
    ASSERT_EQ(means.size(), 2u);
    EXPECT_EQ(means[0], (std::array<int, 3>{2, 2, 65535}));
    EXPECT_EQ(means[1], (std::array<int, 3>{15, 0, 8}));

    // Surplus bytes are ignored; one byte short is an error.
    bytes.push_back(0xFF);
    EXPECT_EQ(columnMeans(bytes, 2, 2), means);
    // Two pixels on two lines need 2 x 2 x 6 = 24 bytes.
    bytes.resize(23);
    auto e = thrownBy([&] { columnMeans(bytes, 2, 2); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::calibration);
    EXPECT_EQ(e.message(), "shading raw too short");
}

TEST(ColumnMeans, FullStripOf128Lines) {
    // Value of line j, pixel p, channel c = 1000·c + p + j: the mean over 128 lines is
    // 1000·c + p + 63.5, which rounds to the even neighbour.
    const int n = 5;
    const int lines = 128;
    std::vector<uint8_t> bytes;
    for (int j = 0; j < lines; ++j) {
        std::vector<std::array<int, 3>> line;
        for (int p = 0; p < n; ++p) {
            // The line number adds 0 to 127 to each value, and the mean of those is 63.5. That
            // makes each expected mean an exact tie and tests the rounding direction.
            line.push_back({p + j, 1000 + p + j, 2000 + p + j});
        }
        auto b = interleaved(line);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    auto means = columnMeans(bytes, n, lines);
    for (int p = 0; p < n; ++p) {
        // nearbyint rounds ties to even in the default rounding mode: p = 0 gives 63.5 and 64, p =
        // 1 gives 64.5 and also 64. Adding 1000 or 2000 does not change which neighbour is even,
        // so one rounded value serves all three channels.
        const int rounded = static_cast<int>(std::nearbyint(p + 63.5));
        EXPECT_EQ(means[p], (std::array<int, 3>{rounded, 1000 + rounded, 2000 + rounded})) << p;
    }
}

TEST(WhiteGains, ScaleRoundingAndClamps) {
    struct Case {
        int white;
        int gain;
    };
    // The gain is 8192 x 65535 / white, where 8192 stands for a factor of 1, limited to
    // 2048..32768. For 49152 that is 10922.5. For 300000 it would be about 1790, which is raised
    // to 2048. A white of 0 is replaced by 1 to avoid dividing by zero.
    const Case cases[] = {
        {0, 32768},                      // treated as 1, clamped to x4
        {1, 32768},     {16384, 32768},  // 32767.5, a tie, rounds to even 32768
        {49152, 10922},                  // 10922.5, a tie, rounds to even 10922
        {32768, 16384},                  // 16383.75
        {65535, 8192},                   // unity
        {300000, 2048},                  // below x0.25, clamped
    };
    for (const auto& c : cases) {
        auto gains = whiteGains({{c.white, c.white, c.white}});
        EXPECT_EQ(gains[0], (std::array<int, 3>{c.gain, c.gain, c.gain})) << c.white;
    }
}

TEST(ShadingTable, DeclaredSizes) {
    struct Case {
        int pixels;
        std::size_t bytes;
    };
    // Each pixel takes three entries of 4 bytes, and each full group of 126 entries adds 8 bytes
    // of padding. 41 pixels give 492 bytes without padding, while 42 pixels are exactly 126
    // entries: 504 + 8 = 512. For 10368 pixels it is 124416 + 246 x 8 = 126384.
    const Case cases[] = {{1, 12}, {41, 492}, {42, 512}, {43, 524}, {84, 1024}, {10368, 126384}};
    for (const auto& c : cases) {
        EXPECT_EQ(shadingTableSize(c.pixels), c.bytes) << c.pixels;
    }
}

// Distinct dark and gain values per entry, so the layout can be read back.
struct NumberedTriples {
    PixelTriples dark;
    PixelTriples gains;
    explicit NumberedTriples(int n) {
        for (int p = 0; p < n; ++p) {
            // Entry w, counted as 3·p + channel, holds dark w and gain 8192 + w. An entry in the
            // wrong place therefore shows its own number when read back.
            dark.push_back({3 * p, 3 * p + 1, 3 * p + 2});
            gains.push_back({8192 + 3 * p, 8193 + 3 * p, 8194 + 3 * p});
        }
    }
};

TEST(ShadingTable, FortyTwoPixelsFillOneBlockAndEndInZeros) {
    NumberedTriples t(42);
    auto table = buildShadingTable(t.dark, t.gains, shadingTableSize(42));
    ASSERT_EQ(table.size(), 512u);
    // Each entry is a dark word followed by a gain word, so entry w starts at byte 4·w. The 126
    // entries end at byte 504.
    for (int w = 0; w < 126; ++w) {
        EXPECT_EQ(word(table, 4 * w), w) << w;
        EXPECT_EQ(word(table, 4 * w + 2), 8192 + w) << w;
    }
    // With no entry left to follow, the 8 padding bytes stay zero. They repeat the last dark value
    // only when another block comes after them, as the test with 43 pixels shows.
    for (std::size_t i = 504; i < 512; ++i) {
        EXPECT_EQ(table[i], 0) << i;
    }
}

TEST(ShadingTable, FortyThreePixelsInsertOnePaddingPair) {
    NumberedTriples t(43);
    auto table = buildShadingTable(t.dark, t.gains, shadingTableSize(43));
    ASSERT_EQ(table.size(), 524u);
    for (int w = 0; w < 126; ++w) {
        EXPECT_EQ(word(table, 4 * w), w);
        EXPECT_EQ(word(table, 4 * w + 2), 8192 + w);
    }
    // Two padding entries: the dark value of entry 125, no gain.
    for (int pad = 126; pad < 128; ++pad) {
        EXPECT_EQ(word(table, 4 * pad), 125) << pad;
        EXPECT_EQ(word(table, 4 * pad + 2), 0) << pad;
    }
    // Entries 126..128 follow in the next block.
    for (int w = 126; w < 129; ++w) {
        // Two slots were taken by the padding, so entry 126 sits in slot 128, at byte 512.
        EXPECT_EQ(word(table, 4 * (w + 2)), w) << w;
        EXPECT_EQ(word(table, 4 * (w + 2) + 2), 8192 + w) << w;
    }
}

TEST(ShadingTable, EveryBlockIs512BytesWithItsPadding) {
    const int n = 200;  // 600 entries: 4 full blocks and a partial one
    NumberedTriples t(n);
    auto table = buildShadingTable(t.dark, t.gains, shadingTableSize(n));
    ASSERT_EQ(table.size(), shadingTableSize(n));
    for (int w = 0; w < 3 * n; ++w) {
        // Each full group of 126 entries pushes the later ones on by two slots: entry 125 stays in
        // slot 125, entry 126 moves to 128, and entry 599 lands in slot 607, the last of the 2432
        // bytes.
        const int slot = w + 2 * (w / 126);
        EXPECT_EQ(word(table, 4 * slot), w) << w;
        EXPECT_EQ(word(table, 4 * slot + 2), 8192 + w) << w;
    }
    // The padding takes the last two of a block's 128 slots, 126 and 127 for the first block, and
    // repeats the dark value of entry 125. The partial fifth block holds 600 - 504 = 96 entries
    // and is not padded.
    for (int block = 1; block <= 4; ++block) {
        const int lastOfBlock = 126 * block - 1;
        for (int pad = 0; pad < 2; ++pad) {
            const int slot = 128 * block - 2 + pad;
            EXPECT_EQ(word(table, 4 * slot), lastOfBlock) << block;
            EXPECT_EQ(word(table, 4 * slot + 2), 0) << block;
        }
    }
}

// --- Strip validation ---------------------------------------------------------------------

// A healthy pair of references: dark near 500, white near 40000 with small variation.
struct HealthyStrips {
    PixelTriples dark;
    PixelTriples white;
    explicit HealthyStrips(int n) {
        // The small variations keep the strips from being perfectly flat while staying far from
        // the limits, so a test that changes one property fails for that property alone.
        for (int p = 0; p < n; ++p) {
            dark.push_back({500 + p % 3, 480, 470});
            white.push_back({38000 + 10 * (p % 7), 40000, 41000 - 5 * (p % 5)});
        }
    }
};

TEST(ValidateShadingStrips, ReasonsInOrder) {
    struct Case {
        const char* name;
        std::function<void(PixelTriples& dark, PixelTriples& white, int& window)> change;
        bool ok;
        std::string reason;
    };
    // A strip can break several rules at once, and the reason given is that of the first failed
    // check. Each entry starts from the healthy pair and changes just what its rule needs. A
    // negative window is treated as 0, which is why the reason for -3 names 0.
    const std::vector<Case> cases = {
        {"healthy", [](PixelTriples&, PixelTriples&, int&) {}, true, "ok"},
        {"empty dark", [](PixelTriples& d, PixelTriples&, int&) { d.clear(); }, false,
         "empty dark/white"},
        {"empty white", [](PixelTriples&, PixelTriples& w, int&) { w.clear(); }, false,
         "empty dark/white"},
        {"length mismatch", [](PixelTriples&, PixelTriples& w, int&) { w.pop_back(); }, false,
         "dark/white length mismatch 100!=99"},
        {"window of 7", [](PixelTriples&, PixelTriples&, int& n) { n = 7; }, false,
         "acquire_width too small (7)"},
        {"window of 8", [](PixelTriples&, PixelTriples&, int& n) { n = 8; }, true, "ok"},
        {"negative window", [](PixelTriples&, PixelTriples&, int& n) { n = -3; }, false,
         "acquire_width too small (0)"},
        {"dim white",
         [](PixelTriples&, PixelTriples& w, int&) {
             for (auto& t : w)
                 t = {15000, 15000, 15000};
         },
         false, "too little light from the lamp: white level 15000, at least 20000 needed"},
        {"film look",
         [](PixelTriples&, PixelTriples& w, int&) {
             for (auto& t : w)
                 t = {16000, 30000, 32000};  // 16000 < 0.55 x 30000
         },
         false, "white strip looks like film (not clear home field)"},
        {"red just above film look",
         [](PixelTriples&, PixelTriples& w, int&) {
             // The limit is 0.55 x 30000 = 16500, so a red of 16501 just passes.
             for (auto& t : w)
                 t = {16501, 30000, 32000};  // above 0.55 x 30000
         },
         true, "ok"},
        {"one dim channel",
         [](PixelTriples&, PixelTriples& w, int&) {
             for (auto& t : w)
                 t = {45000, 7000, 45000};  // too dim for the film look
         },
         false, "ch1 white 7000 < 8000"},
        {"periodic dropouts",
         [](PixelTriples&, PixelTriples& w, int&) {
             w.resize(400, {40000, 40000, 40000});
             // The pixels form groups starting at 10, 136, 262 and 388, each 126 apart. A dip to
             // 4999 in a single channel is enough for a pixel to count, and the reason gives the
             // number of pixels, 6, not of groups.
             for (int p : {10, 11, 136, 137, 262, 388})
                 w[p] = {40000, 4999, 40000};
         },
         false, "periodic white dropouts (n=6)"},
        {"scattered dropouts",
         [](PixelTriples&, PixelTriples& w, int&) {
             w.resize(400, {40000, 40000, 40000});
             // Pixels 300 and 301 form one group, which leaves the starts 10, 50, 170 and 300.
             // Their distances of 40, 120 and 130 do not match the period, so dropouts as such are
             // not a reason to reject the strip.
             for (int p : {10, 50, 170, 300, 301})
                 w[p] = {0, 0, 0};
         },
         true, "ok"},
        {"soft dark",
         [](PixelTriples& d, PixelTriples& w, int&) {
             // This dark level is high enough to be mentioned in the reason but not to fail the
             // strip, so ok stays true with a text other than "ok".
             for (auto& t : d)
                 t = {3500, 3500, 3500};
             for (auto& t : w)
                 t = {40000, 40000, 40000};
         },
         true, "ok (soft dark mean 3500, white 40000)"},
    };
    for (const auto& c : cases) {
        // The strips are built anew for each case, since change() alters them in place.
        HealthyStrips s(100);
        int window = 100;
        c.change(s.dark, s.white, window);
        // The dropout cases need 400 pixels to hold several periods and lengthen just the white
        // strip. The dark one is brought to the same length here, as the length check would
        // otherwise fail first, and the window is widened to take in the dropouts.
        if (s.dark.size() == 100 && s.white.size() == 400) {
            s.dark.resize(400, {500, 480, 470});
            window = 400;
        }
        auto result = validateShadingStrips(s.dark, s.white, window);
        EXPECT_EQ(result.ok, c.ok) << c.name;
        EXPECT_EQ(result.reason, c.reason) << c.name;
    }
}

TEST(ValidateShadingStrips, ClippedShareLimitIsInclusive) {
    // 20 pixels, 60 samples: 3 at the rail (5 %) pass, 4 fail.
    for (int clippedSamples : {3, 4}) {
        HealthyStrips s(20);
        for (int i = 0; i < clippedSamples; ++i) {
            // Clipping is counted per sample, not per pixel, so one channel in each of the first
            // pixels is raised. 3 of 60 is exactly 5 % and still accepted.
            s.white[static_cast<std::size_t>(i)][0] = 65000;
        }
        auto result = validateShadingStrips(s.dark, s.white, 20);
        if (clippedSamples == 3) {
            EXPECT_TRUE(result.ok) << result.reason;
        } else {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.reason, "white clipped at the rail (4/60)");
        }
    }
}

TEST(ValidateShadingStrips, OnlyTheWindowCounts) {
    // Bad pixels beyond the window do not count against it.
    HealthyStrips s(50);
    for (std::size_t p = 20; p < 50; ++p) {
        s.white[p] = {100, 100, 100};
    }
    EXPECT_TRUE(validateShadingStrips(s.dark, s.white, 20).ok);
    // The same strips fail once the window covers the bad pixels, which shows that the pass above
    // is due to the window.
    EXPECT_FALSE(validateShadingStrips(s.dark, s.white, 50).ok);
}

TEST(PeriodicDropouts, GroupsAndPeriods) {
    struct Case {
        const char* name;
        std::vector<int> indices;
        bool periodic;
    };
    // Neighbouring indices are merged into groups, and the distances between group starts are
    // compared with 126 or its half, 63, allowing a difference of 2. At least four starts are
    // needed. Of three distances all must match, of seven at least three and of nine at least
    // four. For 0, 123, 252, 381 the distances are 123, 129 and 129, each off by 3, so none
    // counts.
    const std::vector<Case> cases = {
        {"example", {10, 11, 136, 137, 262, 388}, true},
        {"three indices", {10, 136, 262}, false},
        {"neighbours form few groups", {10, 11, 12, 13}, false},  // groups 10, 12
        {"three starts", {10, 11, 136, 137, 262, 263}, false},
        {"period within two", {0, 124, 252, 380}, true},     // 124, 128, 128
        {"period off by three", {0, 123, 252, 381}, false},  // 123, 129, 129
        {"half period", {5, 68, 131, 194}, true},            // 63, 63, 63
        {"two of three kept", {0, 126, 252, 300}, false},
        // Eight starts (seven differences) need three kept: 126, 126, 126 kept.
        {"seven differences, three kept", {0, 126, 252, 378, 400, 450, 520, 600}, true},
        {"seven differences, two kept", {0, 126, 252, 300, 400, 450, 520, 600}, false},
        // Nine differences need four.
        {"nine differences, three kept", {0, 126, 252, 378, 400, 450, 520, 600, 700, 800}, false},
        {"nine differences, four kept", {0, 126, 252, 378, 504, 550, 620, 700, 780, 900}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(periodicDropouts(c.indices), c.periodic) << c.name;
    }
}

TEST(CheckShadingGains, MedianRangeAndClamps) {
    struct Case {
        int median;
        bool ok;
        std::string reason;
    };
    // The median is compared unrounded, though the reason prints three decimals: 24576 / 8192 is
    // exactly 3 and passes, while 24577 also prints 3.000x and fails. The lower limit is 1.02 x
    // 8192 = 8355.84, so 8356 passes and 8355 does not.
    const Case cases[] = {
        {24576, true, "ok (median gain 3.000x)"},
        {24577, false, "median gain 3.000x > 3.0x (white too dim to flatten)"},
        {8356, true, "ok (median gain 1.020x)"},
        {8355, false, "median gain 1.020x < 1.02x (white already at target)"},
        {16384, true, "ok (median gain 2.000x)"},
    };
    for (const auto& c : cases) {
        // 11 pixels, 33 gains: the median is element 16 of the sorted list; put other
        // values on both sides so that only the middle one decides.
        PixelTriples gains;
        // The 15 gains of 4000 here and the 15 of 30000 below leave the three values in between at
        // positions 15 to 17 of the sorted list. Both fillers lie inside 2048..32768, so the clamp
        // check does not interfere.
        for (int p = 0; p < 5; ++p)
            gains.push_back({4000, 4000, 4000});
        gains.push_back({c.median - 1, c.median, c.median + 1});
        for (int p = 0; p < 5; ++p)
            gains.push_back({30000, 30000, 30000});
        auto result = checkShadingGains(gains);
        EXPECT_EQ(result.ok, c.ok) << c.median;
        EXPECT_EQ(result.reason, c.reason) << c.median;
    }
    // An empty list has no median, so it must be turned down before one is looked up.
    auto empty = checkShadingGains({});
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.reason, "empty gains");
}

TEST(CheckShadingGains, ClampedShareLimitIsInclusive) {
    // 50 pixels, 150 gains: 3 at a clamp (2 %) pass, 4 fail; both clamps count.
    for (int clampedCount : {3, 4}) {
        PixelTriples gains(50, {16384, 16384, 16384});
        for (int i = 0; i < clampedCount; ++i) {
            // The changed gains alternate between the lower and the upper clamp, while the other
            // values keep the median at 16384. 3 of 150 is exactly 2 % and passes.
            gains[static_cast<std::size_t>(i)][1] = i % 2 == 0 ? 2048 : 32768;
        }
        auto result = checkShadingGains(gains);
        if (clampedCount == 3) {
            EXPECT_TRUE(result.ok) << result.reason;
        } else {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.reason, "4/150 gains hit a clamp");
        }
    }
    // 2049 and 32767 are inside the range.
    PixelTriples inside(10, {2049, 16384, 32767});
    // The median is 16384 here too, so the result depends on whether values one step inside the
    // clamps are counted as clamped. If they were, 18 of the 30 gains would exceed the 2 %.
    inside[0] = {16384, 16384, 16384};
    EXPECT_TRUE(checkShadingGains(PixelTriples(10, {16384, 16384, 16384})).ok);
    EXPECT_TRUE(checkShadingGains(inside).ok) << checkShadingGains(inside).reason;
}

// --- Host references ----------------------------------------------------------------------

TEST(FitToPixels, CutOrRepeatLast) {
    PixelTriples refs;
    for (int p = 0; p < 100; ++p) {
        refs.push_back({p, 2 * p, 3 * p});
    }
    // The three added pixels repeat the last reference, p = 99, whose channels are 99, 198 and
    // 297. The existing pixels keep their positions; nothing is stretched.
    auto longer = fitToPixels(refs, 103);
    ASSERT_EQ(longer.size(), 103u);
    EXPECT_TRUE(std::equal(refs.begin(), refs.end(), longer.begin()));
    for (std::size_t p = 100; p < 103; ++p) {
        EXPECT_EQ(longer[p], (std::array<int, 3>{99, 198, 297})) << p;
    }
    // Shortening drops pixels at the end, so the first reference still belongs to the first pixel.
    auto shorter = fitToPixels(refs, 98);
    ASSERT_EQ(shorter.size(), 98u);
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), refs.begin()));
    EXPECT_EQ(fitToPixels(refs, 100), refs);
}

}  // namespace
}  // namespace lumivex
