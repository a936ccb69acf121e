// The OpticFilm 8100 (V2) description: its register images, per-resolution values and
// mechanical constants. The tables are laid out as data, registers ascending, so that
// each line reads straight against the GL128 register listing.
#include "asic/gl128_model.h"

#include <algorithm>
#include <cctype>

#include "usb/model_names.h"

namespace lumivex {
namespace {

// Registers written at every ASIC initialisation (116 entries).
const RegisterMap& initRegsTable() {
    // Built on the first call and shared by later callers through the const reference. A std::map
    // built from a list keeps the first of two equal keys and drops the second without a word, so
    // after an edit the entry count above is worth checking.
    static const RegisterMap table{
        {0x01, 0x22}, {0x02, 0x78}, {0x03, 0x20}, {0x04, 0x02}, {0x05, 0x48}, {0x06, 0x18},
        {0x07, 0x00}, {0x08, 0x00}, {0x09, 0x00}, {0x0A, 0x40}, {0x0B, 0x6C}, {0x0C, 0x00},
        {0x0D, 0x00}, {0x11, 0x00}, {0x12, 0x04}, {0x13, 0x08}, {0x14, 0x01}, {0x15, 0x80},
        {0x16, 0x27}, {0x17, 0x0C}, {0x18, 0x10}, {0x19, 0x02}, {0x1A, 0x00}, {0x1B, 0x00},
        {0x1C, 0x00}, {0x1D, 0x00}, {0x1E, 0x10}, {0x1F, 0x00}, {0x20, 0x0C}, {0x21, 0x00},
        {0x22, 0x1A}, {0x23, 0x00}, {0x24, 0x1A}, {0x25, 0x00}, {0x26, 0x00}, {0x27, 0x00},
        {0x2B, 0x20}, {0x2C, 0x12}, {0x2D, 0xC0}, {0x30, 0x6F}, {0x31, 0x00}, {0x32, 0x22},
        {0x33, 0x04}, {0x34, 0x80}, {0x35, 0x2F}, {0x36, 0x1C}, {0x37, 0xC0}, {0x38, 0x44},
        {0x39, 0x00}, {0x3A, 0x00}, {0x3B, 0xFF}, {0x3C, 0xFF}, {0x3D, 0x00}, {0x3E, 0x00},
        {0x3F, 0x01}, {0x4F, 0x03}, {0x52, 0x07}, {0x53, 0x09}, {0x54, 0x0B}, {0x55, 0x01},
        {0x56, 0x03}, {0x57, 0x05}, {0x5A, 0x12}, {0x5B, 0x00}, {0x5C, 0x40}, {0x5E, 0x1F},
        {0x5F, 0x05}, {0x60, 0x00}, {0x61, 0x00}, {0x63, 0x20}, {0x67, 0x7F}, {0x68, 0x7F},
        {0x69, 0x01}, {0x70, 0x01}, {0x71, 0x02}, {0x72, 0x03}, {0x73, 0x04}, {0x74, 0x00},
        {0x75, 0x00}, {0x76, 0x00}, {0x77, 0x00}, {0x78, 0x00}, {0x79, 0x0F}, {0x7A, 0xFF},
        {0x7B, 0xFF}, {0x7C, 0xFF}, {0x7D, 0x00}, {0x7E, 0x2A}, {0x7F, 0xF8}, {0x80, 0x00},
        {0x81, 0x22}, {0x82, 0x00}, {0x83, 0x01}, {0x84, 0x18}, {0x85, 0x00}, {0x86, 0x00},
        {0x87, 0x00}, {0x93, 0x00}, {0x94, 0x00}, {0x95, 0x00}, {0x9D, 0x08}, {0xA0, 0x12},
        {0xA4, 0x00}, {0xA5, 0x20}, {0xA6, 0x00}, {0xA7, 0x00}, {0xA8, 0x00}, {0xA9, 0x00},
        {0xAA, 0x00}, {0xAB, 0x30}, {0xB8, 0x00}, {0xB9, 0x38}, {0xBA, 0x00}, {0xBD, 0x00},
        {0xBE, 0x00}, {0xBF, 0x00},
    };
    return table;
}

// ASIC memory layout, registers 0xD0-0xF8 (28 entries).
const RegisterMap& memoryLayoutRegsTable() {
    // No register number here occurs in the init table, which ends at 0xBF, so neither set can
    // overwrite a value of the other.
    static const RegisterMap table{
        {0xD0, 0x0A}, {0xD1, 0x0A}, {0xD2, 0x0A}, {0xE0, 0x00}, {0xE1, 0x68}, {0xE2, 0x0B},
        {0xE3, 0x00}, {0xE4, 0x0B}, {0xE5, 0x01}, {0xE6, 0x15}, {0xE7, 0x99}, {0xE8, 0x15},
        {0xE9, 0x9A}, {0xEA, 0x20}, {0xEB, 0x32}, {0xEC, 0x20}, {0xED, 0x33}, {0xEE, 0x2A},
        {0xEF, 0xCB}, {0xF0, 0x2A}, {0xF1, 0xCC}, {0xF2, 0x35}, {0xF3, 0x64}, {0xF4, 0x35},
        {0xF5, 0x65}, {0xF6, 0x3F}, {0xF7, 0xFD}, {0xF8, 0x05},
    };
    return table;
}

// Analog front-end register file; keys are AFE addresses, values 16 bits (8 entries).
const RegisterMap& frontendRegsTable() {
    // These keys look like ASIC register numbers but belong to another address space: address 0x01
    // holds 0x80 here, while ASIC register 0x01 is 0x22 in the init table. The map must therefore
    // stay apart from the ASIC maps.
    static const RegisterMap table{
        {0x00, 0xF8}, {0x01, 0x80}, {0x02, 0x00}, {0x03, 0x00},
        {0x04, 0x00}, {0x05, 0x00}, {0x06, 0x00}, {0x07, 0x00},
    };
    return table;
}

// General-purpose outputs (11 entries).
const RegisterMap& gpoRegsTable() {
    // Registers 0xA4 and 0xA6 to 0xAA are also in the init table. Both tables give them 0x00, so
    // for these it makes no difference which one is written last; a change to one table alone
    // would end that.
    static const RegisterMap table{
        {0xA2, 0x00}, {0xA3, 0x00}, {0xA4, 0x00}, {0xA6, 0x00}, {0xA7, 0x00}, {0xA8, 0x00},
        {0xA9, 0x00}, {0xAA, 0x00}, {0xAC, 0x00}, {0xAD, 0x01}, {0xAE, 0x00},
    };
    return table;
}

// Sensor timing written before every strip and image pass (32 entries).
const RegisterMap& sensorCustomRegsTable() {
    // Many of these registers are in the init table too, with other values: 0x04 goes from 0x02 to
    // 0x42 and 0x81 from 0x22 to 0x40. The init value no longer holds once this set is written.
    // The last two register numbers are above 0xFF and do not fit in one byte.
    static const RegisterMap table{
        {0x04, 0x42},  {0x05, 0x40},  {0x06, 0xF0}, {0x0B, 0x4C}, {0x1C, 0x20}, {0x1D, 0x80},
        {0x1E, 0x20},  {0x3B, 0x01},  {0x52, 0x0B}, {0x53, 0x0D}, {0x54, 0x0F}, {0x55, 0x01},
        {0x56, 0x05},  {0x57, 0x07},  {0x5A, 0x31}, {0x5B, 0x79}, {0x70, 0x0A}, {0x71, 0x0B},
        {0x72, 0x0C},  {0x73, 0x0D},  {0x81, 0x40}, {0x8A, 0x00}, {0x8B, 0x00}, {0x8C, 0x00},
        {0x8D, 0x00},  {0x8E, 0x00},  {0x8F, 0x00}, {0x90, 0x00}, {0x91, 0x00}, {0x92, 0x00},
        {0x114, 0x80}, {0x115, 0x80},
    };
    return table;
}

// One row per output resolution; the columns become the per-resolution maps.
struct ResolutionRow {
    int dpi;
    // From 600 dpi up this is dpi / 6, for example 1440 / 6 = 240. The 150 and 300 rows repeat the
    // 600-dpi row.
    int dpiset;
    // A tenth of dpiset in each row: 1200 gives 120.
    int outputPixelOffset;
    int pixelClock;
    int pixelClockLong;
    int dummy;
    int ladderLincnt;
    // How many lines the even sensor columns' row trails the odd ones' at this resolution
    // (0: they line up).
    double stagger;
};

// A new resolution needs a row here and an entry in resolutionsDpi, because the list offered to
// the user is not derived from these rows.
constexpr ResolutionRow kResolutionRows[] = {
    // dpi  dpiset offset clock clockLong dummy ladderLincnt stagger
    {150, 100, 10, 2, 1, 1, 2420, 0},        {300, 100, 10, 2, 1, 1, 2420, 0},
    {600, 100, 10, 2, 1, 1, 2420, 0},        {720, 120, 12, 2, 1, 1, 2904, 0},
    {900, 150, 15, 2, 1, 1, 3628, 0},        {1200, 200, 20, 2, 1, 2, 4836, 0},
    {1440, 240, 24, 2, 1, 2, 5804, 0.8},     {1800, 300, 30, 2, 1, 2, 7252, 0},
    {2400, 400, 40, 1, 1, 3, 9668, 1.25},    {3600, 600, 60, 1, 1, 4, 14500, 0},
    {7200, 1200, 120, 1, 1, 23, 29012, 4.0},
};

// The column is a template argument, so each column gets its own instantiation and with it its own
// static map. Only int members fit the parameter; stagger is a double and is copied by a loop in
// makeOpticFilm8100V2 instead.
template <int ResolutionRow::*Column>
const DpiMap& resolutionColumn() {
    static const DpiMap table = [] {
        DpiMap map;
        for (const auto& row : kResolutionRows) {
            map[row.dpi] = row.*Column;
        }
        return map;
    }();
    return table;
}

// Shading line selection of strips: only the two highest resolutions select lines.
const DpiMap& shadingLineselTable() {
    // Resolutions missing here have no entry at all, so lookupByDpi returns nullopt for 2400 dpi,
    // not 0.
    static const DpiMap table{{3600, 1}, {7200, 2}};
    return table;
}

constexpr const char* kReferenceSerial = "20241113";

std::string trimmed(const std::string& text) {
    // The parameter is unsigned char because std::isspace is undefined for negative values, which
    // a plain char above 0x7F can have.
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto first = std::find_if_not(text.begin(), text.end(), isSpace);
    // base() of the reverse iterator points one past the last non-space character, so " 12 "
    // yields the range holding "12". For blank or empty text the start is not before the end, and
    // the result is an empty string.
    auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
    return first < last ? std::string(first, last) : std::string();
}

}  // namespace

// Returns a fresh object holding copies of the tables, so a caller may alter its model, as
// adjustedForSerial does, without touching the shared static maps.
Gl128Model makeOpticFilm8100V2() {
    Gl128Model m;
    m.name = "plustek-opticfilm-8100-v2";
    m.model = "OpticFilm 8100 (V2)";
    m.usbProductID = 0x1824;

    m.initRegs = initRegsTable();
    m.memoryLayoutRegs = memoryLayoutRegsTable();
    m.frontendRegs = frontendRegsTable();
    m.gpoRegs = gpoRegsTable();
    m.sensorCustomRegs = sensorCustomRegsTable();

    m.registerDpisetByDpi = resolutionColumn<&ResolutionRow::dpiset>();
    m.outputPixelOffsetByDpi = resolutionColumn<&ResolutionRow::outputPixelOffset>();
    m.pixelClockByDpi = resolutionColumn<&ResolutionRow::pixelClock>();
    m.pixelClockLongByDpi = resolutionColumn<&ResolutionRow::pixelClockLong>();
    m.dummyByDpi = resolutionColumn<&ResolutionRow::dummy>();
    m.shadingLineselByDpi = shadingLineselTable();
    m.ladderLincntByDpi = resolutionColumn<&ResolutionRow::ladderLincnt>();
    for (const auto& row : kResolutionRows) {
        if (row.stagger != 0) {
            // The order is even columns, then odd: 1440 dpi gets {0.8, 0.0}. Rows with stagger 0
            // get no key, so a reader must use find, not at.
            m.staggerByDpi[row.dpi] = {row.stagger, 0.0};
        }
    }

    m.resolutionsDpi = {7200, 3600, 2400, 1800, 1440, 1200, 900, 720, 600, 300, 150};
    m.usbImageDepth = 16;
    m.mirrorX = true;
    m.minAsicDpi = 600;

    m.xSizeTAmm = 36.58;
    m.ySizeTAmm = 25.59;
    m.xOffsetTAmm = 0.43;
    m.yOffsetTAmm = 28.5;

    // The three colour rows of the sensor sit 24 lines apart at 7200 dpi.
    m.ldShiftR = 0;
    // 24 lines at 7200 dpi are 1/300 inch; the blue row is twice as far from the red one, 48
    // lines.
    m.ldShiftG = 24;
    m.ldShiftB = 48;
    m.fullFrameOutputInches = 1.0;
    m.registerDpihw = 1200;

    m.exposureLong = 42000;
    m.meAdaptiveMinExposure = 42000;
    m.meAdaptiveMaxExposure = 85000;
    m.meHardwareMaxExposure = 85000;
    m.meLongClampMin = 14000;
    m.meLongClampMax = 85000;
    m.meLongClampMaxNative = 64000;
    m.meMaxExposureRatio = 7.0;
    m.meTargetDenseDN = 10000.0;
    m.meDensePercentile = 5.0;
    m.meBlackLevel = 0.0;

    m.motorBaseYdpi = 7200;
    m.opticalResolution = 7200;
    m.feedStepsPerInch = 14400;
    // Equal to maxFeedSteps, which feed() still accepts. Raising this value alone would make the
    // first feed of positionFromHome throw.
    m.feedToReferenceSteps = 28292;
    m.feedToScanTopSteps = 13128;
    m.feedToScanBottomSteps = 20232;
    m.maxFeedSteps = 28292;
    // The scan top plus the window height: 25.59 mm / 25.4 * 14400 is about 14508 steps, and 13128
    // + 14508 = 27636. A change of ySizeTAmm or feedToScanTopSteps has to be carried over here by
    // hand.
    m.scanWindowEndSteps = 27636;
    m.maxTravelEndSteps = 27648;
    m.feedToScanSteps = 13128;
    m.ladderFeed2Steps = 13128;

    m.exposureLperiod = 14000;
    m.exposureShort = 14000;
    m.meFixedLongExposure = 42000;
    m.asicClockBoot0x8c = 0x0E;
    m.asicClockScan0x8c = 0x0C;
    m.asicBoot0x0b = 0x8C;
    m.nativeImageExposureFactor = 2;
    m.imageReadChunkBytes = 61440;
    m.usbImageLincntHalfLines = true;
    m.imageLincntPerLine = 4;
    return m;
}

// Takes the model by value and returns the changed copy, so the caller's own model stays as it
// was. Blanks around the reported serial number do not count in the comparison.
Gl128Model adjustedForSerial(Gl128Model model, const std::optional<std::string>& serial) {
    // Units other than the reference one need a different value in register 0x36 of the
    // init image; a unit that reports no serial number is treated as the reference.
    if (serial && trimmed(*serial) != kReferenceSerial) {
        // Replaces the 0x1C of the init table.
        model.initRegs[0x36] = 0x04;
    }
    return model;
}

// Needs an exact match after the raise to minAsicDpi and does not look for a neighbour: 300 dpi
// finds the 600 entry, while 1000 dpi finds nothing. Zero and negative values also end up at the
// 600 entry.
std::optional<int> lookupByDpi(const Gl128Model& model, const DpiMap& table, int dpi) {
    auto it = table.find(std::max(dpi, model.minAsicDpi));
    if (it == table.end()) {
        return std::nullopt;
    }
    return it->second;
}

int pixelClockForDpi(const Gl128Model& model, int dpi) {
    return lookupByDpi(model, model.pixelClockByDpi, dpi).value_or(2);
}

int pixelClockLongForDpi(const Gl128Model& model, int dpi) {
    // Each row of the table holds 1, so the 2 appears only for a resolution without a row, such as
    // 1000 dpi.
    return lookupByDpi(model, model.pixelClockLongByDpi, dpi).value_or(2);
}

std::optional<ScannerInfo> scannerInfoFor(int usbProductID) {
    static const ScannerInfo info = [] {
        Gl128Model model = makeOpticFilm8100V2();
        ScannerInfo result;
        result.model = model.model;
        result.resolutions = model.resolutionsDpi;
        // The model lists its resolutions in descending order; the copy is sorted because
        // ScannerInfo promises ascending order.
        std::sort(result.resolutions.begin(), result.resolutions.end());
        result.multiExposureResolutions = result.resolutions;
        result.frameWidthMM = model.xSizeTAmm;
        result.frameHeightMM = model.ySizeTAmm;
        return result;
    }();
    // The range check must come before the cast: 0x11824 cut to 16 bits would become 0x1824, the
    // product ID of the supported model.
    if (usbProductID < 0 || usbProductID > 0xFFFF ||
        !isSupportedProductID(static_cast<uint16_t>(usbProductID))) {
        return std::nullopt;
    }
    return info;
}

}  // namespace lumivex
