// Raw line assembly: the bytes of one image pass become a block of 16-bit RGB pixels,
// one row per scan line, with the three colours and both staggered sensor pixel rows
// brought onto the same row.
//
// The CCD of the OpticFilm 8100 has three colour rows a few lines apart and, at the high
// resolutions, two rows of pixels offset vertically (odd and even sensor columns). The
// ASIC delivers every line exactly as the sensor saw it, several optical lines per scan
// line and at the full horizontal sample count. The steps below undo all of that, in this
// order: decode, bin rows, align colour lines, de-stagger, cut to the frame, downsample,
// cut to the pixel width; after the host corrections the session may mirror the rows.
//
// Every step is a pure function: it takes its block by value (pass an rvalue to hand over
// the storage) and returns the result; a step that only drops trailing rows reuses the
// storage instead of copying it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "asic/scan_geometry.h"
#include "pipeline/sample_block.h"

namespace lumivex {

// The row offsets that de-staggering applies per column class, and the rows it consumes.
struct StaggerPlan {
    std::vector<double> offsets;
    int marginRows = 0;
    bool operator==(const StaggerPlan&) const = default;
};

// Bytes -> block of width `pixels` and height `opticalLineCount`, little-endian samples.
// Throws ScannerError::scan("Short scan buffer: got N want M") for a short buffer.
SampleBlock decodeSamples(std::span<const uint8_t> bytes, const ScanGeometry& geometry);

// Averages each group of opticalLineCount / lines optical lines into one row (integer
// average, halves rounded up); left-over rows at the bottom are dropped.
SampleBlock binRows(SampleBlock block, const ScanGeometry& geometry);

// Takes each colour from the row its CCD line distance puts it on.
SampleBlock alignColorLines(SampleBlock block, const ScanGeometry& geometry);

// The offsets per column class and the margin rows for a stagger table.
StaggerPlan normalizeStagger(const std::vector<double>& staggerY);

// Brings the staggered sensor pixel rows onto one row: whole-line offsets by row
// selection, fractional ones by Catmull-Rom interpolation.
SampleBlock destagger(SampleBlock block, const ScanGeometry& geometry);

// Keeps the first frameLines rows.
SampleBlock cropToFrame(SampleBlock block, const ScanGeometry& geometry);

// Box-averages hostDownsample x hostDownsample pixels into one.
SampleBlock downsample(SampleBlock block, const ScanGeometry& geometry);

// Keeps the left `pixels` columns.
SampleBlock cropToPixels(SampleBlock block, const ScanGeometry& geometry);

// Reverses the pixel order of every row (R, G, B stay in order inside a pixel).
SampleBlock mirrorRows(SampleBlock block);

// Decode through cut to the pixel width, in that order. Takes over the byte buffer (the
// caller's vector is left empty once the input checks have passed) and frees it as soon
// as it has been read, so the peak is the raw pass plus about half of it.
SampleBlock assembleRawScan(std::vector<uint8_t>&& bytes, const ScanGeometry& geometry);

}  // namespace lumivex
