// Gl128Model: everything particular to the one supported scanner, the Plustek OpticFilm
// 8100 (V2) on its Genesys GL128: register images, per-resolution register values, film
// window geometry, colour line distances, carriage step counts, exposure limits and ASIC
// clock settings. The driver, calibration, job and pipeline take their constants from here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumivex {

// Register number -> value. std::map iterates in ascending register order, the order in
// which every register map is written to the ASIC.
using RegisterMap = std::map<int, int>;
// Output resolution in dpi -> value.
using DpiMap = std::map<int, int>;

struct Gl128Model {
    std::string name;
    std::string model;
    int usbProductID = 0;

    RegisterMap initRegs;
    RegisterMap memoryLayoutRegs;
    RegisterMap frontendRegs;
    RegisterMap gpoRegs;
    RegisterMap sensorCustomRegs;

    DpiMap registerDpisetByDpi;
    DpiMap outputPixelOffsetByDpi;
    DpiMap pixelClockByDpi;
    DpiMap pixelClockLongByDpi;
    DpiMap dummyByDpi;
    DpiMap shadingLineselByDpi;
    DpiMap ladderLincntByDpi;
    // Vertical stagger of the sensor's pixel rows (even, odd columns), in lines, by the
    // resolution the ASIC works at; absent where the rows line up.
    std::map<int, std::vector<double>> staggerByDpi;

    std::vector<int> resolutionsDpi;  // descending
    int usbImageDepth = 0;
    bool mirrorX = false;
    int minAsicDpi = 0;

    double xSizeTAmm = 0;
    double ySizeTAmm = 0;
    double xOffsetTAmm = 0;
    double yOffsetTAmm = 0;

    int ldShiftR = 0;
    int ldShiftG = 0;
    int ldShiftB = 0;
    double fullFrameOutputInches = 0;
    int registerDpihw = 0;

    int exposureLong = 0;
    int meAdaptiveMinExposure = 0;
    int meAdaptiveMaxExposure = 0;
    int meHardwareMaxExposure = 0;
    int meLongClampMin = 0;
    int meLongClampMax = 0;
    int meLongClampMaxNative = 0;
    double meMaxExposureRatio = 0;
    double meTargetDenseDN = 0;
    double meDensePercentile = 0;
    double meBlackLevel = 0;

    int motorBaseYdpi = 0;
    int opticalResolution = 0;
    int feedStepsPerInch = 0;
    int feedToReferenceSteps = 0;
    int feedToScanTopSteps = 0;
    int feedToScanBottomSteps = 0;
    int maxFeedSteps = 0;
    int scanWindowEndSteps = 0;
    int maxTravelEndSteps = 0;
    int feedToScanSteps = 0;
    int ladderFeed2Steps = 0;

    int exposureLperiod = 0;
    int exposureShort = 0;
    int meFixedLongExposure = 0;
    int asicClockBoot0x8c = 0;
    int asicClockScan0x8c = 0;
    int asicBoot0x0b = 0;
    int nativeImageExposureFactor = 0;
    int imageReadChunkBytes = 0;
    bool usbImageLincntHalfLines = false;
    int imageLincntPerLine = 0;

    bool operator==(const Gl128Model&) const = default;
};

// The description of the OpticFilm 8100 (V2).
Gl128Model makeOpticFilm8100V2();

// The per-unit adjustment by USB serial number (register 0x36 of the init image).
Gl128Model adjustedForSerial(Gl128Model model, const std::optional<std::string>& serial);

// Per-resolution lookups. Each first raises the resolution to minAsicDpi, so 150 and 300
// dpi use the 600-dpi entries. Absent when the table has no entry.
std::optional<int> lookupByDpi(const Gl128Model& model, const DpiMap& table, int dpi);
// The pixel clocks default to 2 for a resolution missing from their tables.
int pixelClockForDpi(const Gl128Model& model, int dpi);
int pixelClockLongForDpi(const Gl128Model& model, int dpi);

// What the user interface shows of the supported model.
struct ScannerInfo {
    std::string model;
    std::vector<int> resolutions;               // ascending
    std::vector<int> multiExposureResolutions;  // ascending
    double frameWidthMM = 0;
    double frameHeightMM = 0;
    bool operator==(const ScannerInfo&) const = default;
};

std::optional<ScannerInfo> scannerInfoFor(int usbProductID);

}  // namespace lumivex
