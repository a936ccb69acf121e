// RawLayout: how the bytes of one image pass lie, as far as raw line assembly needs to know.
// The session derives it from the pass it planned and hands it to the pipeline, which so
// stays free of the driver's planning.
#pragma once

#include <vector>

namespace lumivex {

struct RawLayout {
    int pixels = 0;            // pixels per delivered line
    int lines = 0;             // scan lines of the pass without the stagger lines
    int opticalLineCount = 0;  // delivered lines
    int lineBytes = 0;         // bytes per delivered line
    int shiftR = 0;            // colour line shifts, in binned rows
    int shiftG = 0;
    int shiftB = 0;
    std::vector<double> staggerY;  // vertical stagger of the sensor pixel rows, in lines
    int numStaggeredLines = 0;     // extra lines read for the stagger
    int staggerPhase = 0;          // column class of the first pixel
    int hostDownsample = 1;        // box size the host reduces by
    int frameLines = 0;            // rows that belong to the frame (0: all)

    bool operator==(const RawLayout&) const = default;
};

}  // namespace lumivex
