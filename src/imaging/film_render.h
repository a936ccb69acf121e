// The two compositions of film conversion the front ends run: the on-screen preview from the
// overview, and the finished file from a scan.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "base/sample_block.h"
#include "imaging/film_types.h"
#include "imaging/gray_bitmap.h"
#include "imaging/image_writer.h"

namespace lumivex {

// Automatic levels ignore a margin of this share of the measured rectangle on every side:
// film edges, rebate and the holder's shadow would otherwise set the black and white points.
inline constexpr double kLevelsMargin = 0.03;

struct PreviewRender {
    std::optional<GrayBitmap> bitmap;  // 8 bits; none when the overview is empty
    Levels levels;                     // the levels the picture was made with
};

// The window's picture of the overview: levels measured over the crop (less its margin) when
// `autoLevels` is on or no levels are given, else the given ones; then the tone curve of
// `adjustments`, the orientation, and an 8-bit bitmap.
PreviewRender renderPreview(const GrayImage& overview, const NormRect& crop, bool autoLevels,
                            const std::optional<Levels>& levels, const Adjustments& adjustments,
                            const Orientation& orientation);

// The finished picture of a scan (which covers only the selection): grey, levels (the given
// ones, else measured inside the margin), tone curve, orientation.
GrayImage processScan(const RawScan& scan, const std::optional<Levels>& levels,
                      const Adjustments& adjustments, const Orientation& orientation);

// processScan, then the destination's folder is created (file-system errors are thrown
// unchanged) and the picture written with the scan's resolution. Returns the path written
// (see writeImage for when it differs from `destination`, and for `cancelled`). When the
// orientation keeps the rows as scanned, the grey and tone of each strip (after the scan's
// pending row correction) are made while the file is encoded rather than as whole pictures
// first: the same file, sooner and in less memory.
std::filesystem::path renderFinal(const RawScan& scan, const std::optional<Levels>& levels,
                                  const Adjustments& adjustments, const Orientation& orientation,
                                  OutputFormat format, int bitDepth,
                                  const std::filesystem::path& destination,
                                  ExistingFile existing = ExistingFile::takeNextFreeName,
                                  const std::function<bool()>& cancelled = {});

}  // namespace lumivex
