// ScanGeometry: every number of one image pass, planned from an output resolution and an
// optional area of the film window. Pass programming, data reading and raw line assembly
// all read from it.
#pragma once

#include <optional>
#include <vector>

#include "asic/gl128_model.h"
#include "base/norm_rect.h"

namespace lumivex {

// An area of the film window in fractions 0..1, in the scanner's own orientation
// (x to the right as the sensor sees it, y along the carriage travel).
using NormArea = NormRect;

struct ScanGeometry {
    int resolution = 0;      // requested output resolution R
    int asicResolution = 0;  // A = max(R, minAsicDpi): the resolution the ASIC works at
    int pixels = 0;          // pixels per line delivered by the ASIC, at A
    int lines = 0;           // lines of the pass without the stagger lines
    int startx = 0;          // first pixel of the window at A, after the output pixel offset
    int pixelStartx = 0;     // first sensor pixel (optical, 7200 dpi)
    int pixelEndx = 0;       // end sensor pixel
    int opticalPixels = 0;   // window width in sensor pixels
    int registerDpiset = 0;
    int outputPixelOffset = 0;
    int shiftR = 0;  // colour line shifts at A
    int shiftG = 0;
    int shiftB = 0;
    int opticalLineCount = 0;      // delivered lines to read
    int lineBytes = 0;             // bytes per delivered line
    std::vector<double> staggerY;  // vertical stagger of the sensor pixel rows, in lines
    int numStaggeredLines = 0;
    int staggerPhase = 0;
    int channels = 3;
    int depth = 16;
    int registerLincnt = 0;
    int lincntPerLine = 0;
    double areaY1 = 0;
    bool isDefaultFullFrame = false;
    std::optional<NormArea> area;
    int hostDownsample = 1;
    int frameLines = 0;
    // Motor steps from home to the top of the window (the area's top, or the full frame's
    // scan start), and the largest LINCNT the travel left from there allows.
    int startSteps = 0;
    int travelLimitLincnt = 0;

    bool operator==(const ScanGeometry&) const = default;
};

// Plans a pass; throws ScannerError::scan for an unsupported resolution or impossible area.
ScanGeometry makeScanGeometry(int resolution, const Gl128Model& model,
                              const std::optional<NormArea>& area);

// Model-derived quantities of a pass. Each raises the resolution to minAsicDpi first.
// Extra lines read below the frame so the blue row, which trails the red one, covers it.
int lineShiftMargin(const Gl128Model& model, int resolution);
// Motor step position of the top of an area (whole window: its top, y1 = 0).
int scanStartSteps(const Gl128Model& model, const std::optional<NormArea>& area);
// The largest LINCNT (a whole multiple of imageLincntPerLine, at least one line) whose
// travel fits into `steps` motor steps.
int lincntForTravel(const Gl128Model& model, int resolution, int steps);

}  // namespace lumivex
