// Film conversion: linear RGB to grey, automatic black and white points, and the tone curve
// that inverts a negative on a density scale (or gamma-encodes a positive) and then applies
// brightness and contrast. All are pure functions over values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/sample_block.h"
#include "imaging/film_types.h"

namespace lumivex {

// Entries in a tone curve: one per 16-bit input value.
inline constexpr std::size_t kToneCurveSize = 65536;

// Grey = floor((R + G + B) / 3) per pixel. Fewer than width * height * 3 samples give an
// all-zero image of the given size. Of a scan: of its samples with its pending row
// correction applied (as every function here that reads a RawScan's pixels).
GrayImage grayFromRGB(int width, int height, std::span<const uint16_t> rgb);
GrayImage grayFromRGB(const RawScan& scan);

// Rows first .. first + count - 1 of grayFromRGB(scan) into `out`. The scan must hold all
// its samples.
void grayRows(const RawScan& scan, int first, int count, uint16_t* out);

// Pixels counted along each axis when measuring a region of `area` pixels: about four
// million are counted whatever the resolution.
int levelsSamplingStep(int64_t area);

// Automatic black and white points over `region` (frame fractions, normalised here), letting
// `clipPercent` percent of the counted pixels fall beyond each end.
Levels measureLevels(const GrayImage& image, const NormRect& region, double clipPercent);

// measureLevels of grayFromRGB(scan), reading only the pixels it counts.
Levels measureGrayLevels(const RawScan& scan, const NormRect& region, double clipPercent);

// Rows first .. first + count - 1 of applyToneCurve(table, grayFromRGB(scan)) into `out`.
// The scan must hold all its samples and the table 65536 entries.
void tonedGrayRows(const RawScan& scan, std::span<const uint16_t> table, int first, int count,
                   uint16_t* out);

// The 65536-entry table for the film kind, levels and adjustments.
std::vector<uint16_t> buildToneCurve(FilmKind kind, double low, double high, double brightness,
                                     double contrast);

// Every pixel p becomes table[p]. The image is taken by value so that a caller that no longer
// needs the untoned picture can move it in and have it converted in place. Throws
// std::invalid_argument when the table has fewer than 65536 entries.
GrayImage applyToneCurve(std::span<const uint16_t> table, GrayImage image);

}  // namespace lumivex
