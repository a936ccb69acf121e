// Planning of an image pass: from an output resolution and an optional area of the film
// window to the sensor pixel window, line counts, colour shifts and sensor stagger.
#include "asic/scan_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "base/log.h"
#include "base/scanner_error.h"

namespace lumivex {
namespace {

constexpr double kMillimetresPerInch = 25.4;

// Round half to even, as the ASIC's reference arithmetic does.
int64_t rintEven(double value) {
    return static_cast<int64_t>(std::nearbyint(value));
}

int asicDpi(const Gl128Model& model, int resolution) {
    return std::max(resolution, model.minAsicDpi);
}

// The sensor's pixel rows are staggered vertically; how far depends on the line pitch
// of the resolution the ASIC runs at.
std::vector<double> staggerFor(const Gl128Model& model, int asicResolution) {
    auto found = model.staggerByDpi.find(asicResolution);
    return found == model.staggerByDpi.end() ? std::vector<double>{} : found->second;
}

int staggeredLines(const std::vector<double>& stagger) {
    if (stagger.empty()) {
        return 0;
    }
    bool whole =
        std::all_of(stagger.begin(), stagger.end(), [](double e) { return e == std::floor(e); });
    if (whole) {
        return static_cast<int>(*std::max_element(stagger.begin(), stagger.end()));
    }
    double spread = stagger.size() >= 2 ? std::fabs(stagger[0] - stagger[1]) : 0.0;
    return static_cast<int>(std::ceil(spread / 2.0));
}

}  // namespace

int lineShiftMargin(const Gl128Model& model, int resolution) {
    int a = asicDpi(model, resolution);
    bool native = model.opticalResolution / a < 2;
    return static_cast<int>(
               rintEven(static_cast<double>(a) * model.ldShiftB / model.motorBaseYdpi)) +
           (native ? 5 : 1);
}

int scanStartSteps(const Gl128Model& model, const std::optional<NormArea>& area) {
    double y1 = area ? std::clamp(area->y1, 0.0, 1.0) : 0.0;
    return static_cast<int>(rintEven(y1 * (model.scanWindowEndSteps - model.feedToScanTopSteps) +
                                     model.feedToScanTopSteps));
}

int lincntForTravel(const Gl128Model& model, int resolution, int steps) {
    int64_t a = asicDpi(model, resolution);
    int64_t p = std::max(model.imageLincntPerLine, 1);
    int64_t perInch = std::max(model.feedStepsPerInch, 1);
    int64_t units = static_cast<int64_t>(steps) * a * p / perInch;
    return static_cast<int>(std::max(p, units / p * p));
}

namespace {

// Across the travel: the sensor pixel window of the area's x range and the pixels the ASIC
// delivers from it. Needs resolution, asicResolution and outputPixelOffset.
void planAcross(ScanGeometry& g, const Gl128Model& model, const NormArea& area) {
    const int a = g.asicResolution;
    const int optical = model.opticalResolution;
    const double xStart = model.xOffsetTAmm + model.xSizeTAmm * area.x1;
    const double width = model.xSizeTAmm * (area.x2 - area.x1);
    const int offsetOpt = g.outputPixelOffset * optical / a;
    const int step = std::max(optical / a, 1);  // sensor pixels per ASIC pixel

    if (xStart >= model.xOffsetTAmm) {
        const int64_t base =
            offsetOpt + rintEven(model.xOffsetTAmm * optical / kMillimetresPerInch);
        g.pixelStartx = static_cast<int>(
            base + step * rintEven((xStart - model.xOffsetTAmm) * a / kMillimetresPerInch));
        int64_t w = rintEven(width * a / kMillimetresPerInch);
        int64_t pixels = w < 2 ? 2 : w / 2 * 2;
        const int64_t limit =
            base + step * (rintEven(model.xSizeTAmm * a / kMillimetresPerInch) / 2 * 2);
        if (pixels > 3) {
            while (g.pixelStartx + step * pixels > limit && pixels > 4) {
                pixels -= 2;
            }
        }
        g.pixels = static_cast<int>(pixels);
        g.opticalPixels = step * g.pixels;
    } else {
        g.pixelStartx =
            static_cast<int>(offsetOpt + rintEven(xStart * optical / kMillimetresPerInch));
        int64_t l = rintEven(width * optical / kMillimetresPerInch);
        if (l < 1) {
            l = 1;
        }
        if (l > 3) {
            const int64_t multiple = std::lcm<int64_t, int64_t>(4, 2 * step);
            l = l / multiple * multiple;
        }
        g.pixels = static_cast<int>(std::max<int64_t>(a * l / optical, 1));
        g.opticalPixels = optical * g.pixels / a;
    }
    g.pixelEndx = g.pixelStartx + g.opticalPixels;
    g.startx = std::max(g.pixelStartx * a / optical - g.outputPixelOffset, 0);
    if (g.pixels < 16) {
        throw ScannerError::scan("Scan width too small");
    }
}

// Along the travel: the frame's lines, the colour shifts and stagger lines read with it,
// the start steps and the lines the remaining travel allows. Needs everything across.
void planAlong(ScanGeometry& g, const Gl128Model& model, int heightLines) {
    const int r = g.resolution;
    const int a = g.asicResolution;
    // The colour rows lie ld base lines apart, which at 720 and 1440 dpi is not a whole
    // number of lines (24 base lines are 2.4 lines at 720). The assembly aligns them to the
    // nearest line: interpolating the remainder of up to 0.4 line would blur each colour
    // more than the remainder softens the grey (measured on the resolution target).
    auto shift = [&](int ld) {
        return static_cast<int>(rintEven(static_cast<double>(a) * ld / model.motorBaseYdpi));
    };
    g.shiftR = shift(model.ldShiftR);
    g.shiftG = shift(model.ldShiftG);
    g.shiftB = shift(model.ldShiftB);
    g.staggerY = staggerFor(model, a);
    g.numStaggeredLines = staggeredLines(g.staggerY);
    g.staggerPhase = g.staggerY.empty() ? 0 : g.pixelStartx;
    g.channels = 3;
    g.depth = model.usbImageDepth;
    g.lineBytes = g.pixels * 3 * (g.depth / 8);
    g.lincntPerLine = model.imageLincntPerLine;

    g.frameLines = g.isDefaultFullFrame
                       ? static_cast<int>(rintEven(model.fullFrameOutputInches * a))
                       : heightLines;
    int total = g.frameLines + lineShiftMargin(model, r);

    // The carriage cannot travel past its end stop: an area near the bottom of the window
    // reads only as many lines as the remaining travel allows, though never fewer than the
    // frame itself (the pass plan then refuses it rather than read a short frame).
    g.startSteps = g.area ? scanStartSteps(model, g.area) : model.feedToScanSteps;
    g.travelLimitLincnt =
        lincntForTravel(model, r, std::max(model.maxTravelEndSteps - g.startSteps, 0));
    if (g.area) {
        int available = g.travelLimitLincnt / std::max(g.lincntPerLine, 1);
        available = std::max(available, g.numStaggeredLines + g.frameLines);
        total = std::min(total, available);
    }

    g.registerLincnt = g.lincntPerLine * total;
    g.lines = total - g.numStaggeredLines;
    g.opticalLineCount =
        (g.depth == 16 && model.usbImageLincntHalfLines) ? g.registerLincnt / 2 : g.registerLincnt;
}

}  // namespace

ScanGeometry makeScanGeometry(int resolution, const Gl128Model& model,
                              const std::optional<NormArea>& requestedArea) {
    const int r = resolution;
    if (std::find(model.resolutionsDpi.begin(), model.resolutionsDpi.end(), r) ==
        model.resolutionsDpi.end()) {
        throw ScannerError::scan(concatText("Unsupported resolution ", r));
    }

    ScanGeometry g;
    g.resolution = r;
    NormArea area;
    if (requestedArea) {
        area.x1 = std::clamp(requestedArea->x1, 0.0, 1.0);
        area.y1 = std::clamp(requestedArea->y1, 0.0, 1.0);
        area.x2 = std::clamp(requestedArea->x2, 0.0, 1.0);
        area.y2 = std::clamp(requestedArea->y2, 0.0, 1.0);
        // Written so that a NaN coordinate fails the test as well.
        if (!(area.x2 > area.x1 && area.y2 > area.y1)) {
            throw ScannerError::scan("Invalid scan area");
        }
        g.area = area;
        g.areaY1 = area.y1;
    } else {
        g.isDefaultFullFrame = true;
    }

    const double height = model.ySizeTAmm * (area.y2 - area.y1);

    const int a = asicDpi(model, r);
    g.asicResolution = a;
    const int heightLines = static_cast<int>(std::floor(height * a / kMillimetresPerInch));
    if (heightLines < 1) {
        throw ScannerError::scan("Scan height too small");
    }
    g.hostDownsample = std::max(a / r, 1);

    // The sensor maps are indexed by the requested resolution itself, not the ASIC one.
    auto offset = model.outputPixelOffsetByDpi.find(r);
    auto dpiset = model.registerDpisetByDpi.find(r);
    if (offset == model.outputPixelOffsetByDpi.end() || dpiset == model.registerDpisetByDpi.end()) {
        throw ScannerError::scan(concatText("No sensor DPI maps for resolution ", r));
    }
    g.outputPixelOffset = offset->second;
    g.registerDpiset = dpiset->second;

    planAcross(g, model, area);
    planAlong(g, model, heightLines);
    return g;
}

}  // namespace lumivex
