// Tests of the OpticFilm 8100 (V2) description: table sizes, spot values, the per-unit
// serial rule and the resolution lookups.
#include "asic/gl128_model.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace lumivex {
namespace {

// Checks the model that makeOpticFilm8100V2 builds, and the functions that read it, against fixed
// expected values. Each test that needs a model builds its own, so a map changed in one test
// cannot affect another. Sizes are pinned because the tables are keyed by register: an entry typed
// twice would leave the count one too low, which the sampled values further down could miss.
TEST(Gl128Model, RegisterTablesHaveTheirEntryCounts) {
    Gl128Model m = makeOpticFilm8100V2();
    EXPECT_EQ(m.initRegs.size(), 116u);
    EXPECT_EQ(m.memoryLayoutRegs.size(), 28u);
    EXPECT_EQ(m.frontendRegs.size(), 8u);
    EXPECT_EQ(m.gpoRegs.size(), 11u);
    EXPECT_EQ(m.sensorCustomRegs.size(), 32u);
    EXPECT_EQ(m.shadingLineselByDpi, (DpiMap{{3600, 1}, {7200, 2}}));
}

TEST(Gl128Model, EveryResolutionMapHasTheElevenResolutions) {
    Gl128Model m = makeOpticFilm8100V2();
    // Sorting a copy leaves the model's own list untouched, because its descending order, 7200
    // first, is checked separately below.
    std::vector<int> ascending = m.resolutionsDpi;
    std::sort(ascending.begin(), ascending.end());
    for (const DpiMap* table :
         {&m.registerDpisetByDpi, &m.outputPixelOffsetByDpi, &m.pixelClockByDpi,
          &m.pixelClockLongByDpi, &m.dummyByDpi, &m.ladderLincntByDpi}) {
        std::vector<int> keys;
        for (const auto& [dpi, value] : *table) {
            keys.push_back(dpi);
        }
        // Comparing whole key lists catches a missing resolution as well as an extra one.
        // shadingLineselByDpi is left out of the loop because it has entries for 3600 and 7200
        // alone.
        EXPECT_EQ(keys, ascending);
    }
    EXPECT_EQ(m.resolutionsDpi,
              (std::vector<int>{7200, 3600, 2400, 1800, 1440, 1200, 900, 720, 600, 300, 150}));
    EXPECT_EQ(m.resolutionsDpi.front(), m.opticalResolution);
}

TEST(Gl128Model, SpotValues) {
    Gl128Model m = makeOpticFilm8100V2();
    struct Case {
        const RegisterMap* table;
        int reg;
        int value;
    };
    const Case cases[] = {
        {&m.initRegs, 0x01, 0x22},          {&m.initRegs, 0x0B, 0x6C},
        {&m.initRegs, 0x13, 0x08},          {&m.initRegs, 0x36, 0x1C},
        {&m.initRegs, 0x37, 0xC0},          {&m.initRegs, 0x7F, 0xF8},
        {&m.initRegs, 0xBF, 0x00},          {&m.initRegs, 0xB9, 0x38},
        {&m.memoryLayoutRegs, 0xD0, 0x0A},  {&m.memoryLayoutRegs, 0xEF, 0xCB},
        {&m.memoryLayoutRegs, 0xF8, 0x05},  {&m.frontendRegs, 0x00, 0xF8},
        {&m.frontendRegs, 0x01, 0x80},      {&m.gpoRegs, 0xAD, 0x01},
        {&m.sensorCustomRegs, 0x0B, 0x4C},  {&m.sensorCustomRegs, 0x5B, 0x79},
        {&m.sensorCustomRegs, 0x114, 0x80}, {&m.sensorCustomRegs, 0x115, 0x80},
    };
    for (const auto& c : cases) {
        // Stops at a missing register and prints its number in hex, since at() on an absent key
        // would throw without saying which entry was at fault.
        ASSERT_TRUE(c.table->contains(c.reg)) << std::hex << c.reg;
        EXPECT_EQ(c.table->at(c.reg), c.value) << std::hex << "register 0x" << c.reg;
    }
    EXPECT_EQ(m.registerDpisetByDpi.at(7200), 1200);
    EXPECT_EQ(m.outputPixelOffsetByDpi.at(2400), 40);
    EXPECT_EQ(m.pixelClockByDpi.at(1800), 2);
    EXPECT_EQ(m.pixelClockByDpi.at(2400), 1);
    EXPECT_EQ(m.dummyByDpi.at(7200), 23);
    EXPECT_EQ(m.dummyByDpi.at(1200), 2);
    EXPECT_EQ(m.ladderLincntByDpi.at(7200), 29012);
    EXPECT_EQ(m.ladderLincntByDpi.at(900), 3628);
    // 6180 is 0x1824, the product ID that scannerInfoFor accepts in the last test.
    EXPECT_EQ(m.usbProductID, 6180);
    EXPECT_EQ(m.maxFeedSteps, 28292);
    // The step limits must keep their order: the scan window ends at 27636, 12 steps short of the
    // travel end at 27648, and both lie below the largest permitted feed of 28292.
    EXPECT_EQ(m.scanWindowEndSteps, 27636);
    EXPECT_EQ(m.maxTravelEndSteps, 27648);
    EXPECT_EQ(m.asicClockBoot0x8c, 14);
    EXPECT_EQ(m.asicClockScan0x8c, 12);
    EXPECT_EQ(m.asicBoot0x0b, 140);
    EXPECT_DOUBLE_EQ(m.xSizeTAmm, 36.58);
    EXPECT_DOUBLE_EQ(m.xOffsetTAmm, 0.43);
    EXPECT_EQ(m.name, "plustek-opticfilm-8100-v2");
    EXPECT_EQ(m.model, "OpticFilm 8100 (V2)");
}

// An absent serial keeps the base value 0x1C. Whitespace around a serial is ignored, but a space
// inside it is not, so such a serial gets 0x04.
TEST(Gl128Model, SerialNumberDecidesRegister0x36) {
    struct Case {
        std::optional<std::string> serial;
        int reg36;
    };
    const Case cases[] = {
        {std::nullopt, 0x1C}, {"20241113", 0x1C}, {"  20241113\t\n", 0x1C},
        {"20241114", 0x04},   {"", 0x04},         {"2024 1113", 0x04},
    };
    Gl128Model base = makeOpticFilm8100V2();
    for (const auto& c : cases) {
        Gl128Model adjusted = adjustedForSerial(base, c.serial);
        EXPECT_EQ(adjusted.initRegs.at(0x36), c.reg36) << c.serial.value_or("<none>");
        // Nothing else depends on the unit.
        adjusted.initRegs[0x36] = 0x1C;
        // With register 0x36 put back to the base value, comparing whole models proves that the
        // adjustment touched no other field, and that base itself was not modified.
        EXPECT_EQ(adjusted, base);
    }
}

TEST(Gl128Model, LookupsRaiseTheResolutionToTheAsicMinimum) {
    Gl128Model m = makeOpticFilm8100V2();
    m.registerDpisetByDpi[150] = 999;  // a distinct low entry must not be used
    EXPECT_EQ(lookupByDpi(m, m.registerDpisetByDpi, 150), 100);
    EXPECT_EQ(lookupByDpi(m, m.registerDpisetByDpi, 300), 100);
    EXPECT_EQ(lookupByDpi(m, m.registerDpisetByDpi, 3600), 600);
    // A resolution above the minimum that has no entry gives no value; the lookup neither
    // interpolates nor takes the nearest entry.
    EXPECT_EQ(lookupByDpi(m, m.registerDpisetByDpi, 1000), std::nullopt);
    EXPECT_EQ(pixelClockForDpi(m, 150), 2);
    EXPECT_EQ(pixelClockForDpi(m, 7200), 1);
    // The pixel clock lookups differ from lookupByDpi here: an unlisted resolution falls back to 2
    // instead of giving nothing.
    EXPECT_EQ(pixelClockForDpi(m, 1000), 2);
    EXPECT_EQ(pixelClockLongForDpi(m, 300), 1);
    EXPECT_EQ(pixelClockLongForDpi(m, 5000), 2);
}

TEST(Gl128Model, ScannerInfoOnlyForTheSupportedProduct) {
    auto info = scannerInfoFor(0x1824);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->model, "OpticFilm 8100 (V2)");
    std::vector<int> ascending{150, 300, 600, 720, 900, 1200, 1440, 1800, 2400, 3600, 7200};
    // The model lists its resolutions from high to low, whereas the scanner info must present them
    // from low to high.
    EXPECT_EQ(info->resolutions, ascending);
    EXPECT_EQ(info->multiExposureResolutions, ascending);
    EXPECT_DOUBLE_EQ(info->frameWidthMM, 36.58);
    EXPECT_DOUBLE_EQ(info->frameHeightMM, 25.59);
    EXPECT_FALSE(scannerInfoFor(0x1823).has_value());
    EXPECT_FALSE(scannerInfoFor(0).has_value());
    // 0x11824 has the supported ID in its low 16 bits, so a comparison that cut the number to 16
    // bits would wrongly accept it.
    EXPECT_FALSE(scannerInfoFor(0x11824).has_value());
    EXPECT_FALSE(scannerInfoFor(-1).has_value());
}

}  // namespace
}  // namespace lumivex
