#include "imaging/film_render.h"

#include <utility>

#include "imaging/film_conversion.h"
#include "imaging/orientation.h"

namespace lumivex {

PreviewRender renderPreview(const GrayImage& overview, const NormRect& crop, bool autoLevels,
                            const std::optional<Levels>& levels, const Adjustments& adjustments,
                            const Orientation& orientation) {
    PreviewRender result;
    if (autoLevels || !levels) {
        const NormRect r = normalizedRect(crop);
        const double w = r.x2 - r.x1;
        const double h = r.y2 - r.y1;
        const NormRect inner{r.x1 + kLevelsMargin * w, r.y1 + kLevelsMargin * h,
                             r.x2 - kLevelsMargin * w, r.y2 - kLevelsMargin * h};
        result.levels = measureLevels(overview, inner, adjustments.clipPercent);
    } else {
        result.levels = *levels;
    }
    const auto curve = buildToneCurve(adjustments.kind, result.levels.low, result.levels.high,
                                      adjustments.brightness, adjustments.contrast);
    GrayImage picture = orientImage(applyToneCurve(curve, overview), orientation.rotation,
                                    orientation.flipHorizontal);
    result.bitmap = makeGrayBitmap(picture.width, picture.height, picture.pixels, 8);
    return result;
}

GrayImage processScan(const RawScan& scan, const std::optional<Levels>& levels,
                      const Adjustments& adjustments, const Orientation& orientation) {
    GrayImage gray = grayFromRGB(scan);
    const Levels used = levels ? *levels
                               : measureLevels(gray,
                                               NormRect{kLevelsMargin, kLevelsMargin,
                                                        1 - kLevelsMargin, 1 - kLevelsMargin},
                                               adjustments.clipPercent);
    const auto curve = buildToneCurve(adjustments.kind, used.low, used.high, adjustments.brightness,
                                      adjustments.contrast);
    return orientImage(applyToneCurve(curve, std::move(gray)), orientation.rotation,
                       orientation.flipHorizontal);
}

std::filesystem::path renderFinal(const RawScan& scan, const std::optional<Levels>& levels,
                                  const Adjustments& adjustments, const Orientation& orientation,
                                  OutputFormat format, int bitDepth,
                                  const std::filesystem::path& destination, ExistingFile existing) {
    const GrayImage picture = processScan(scan, levels, adjustments, orientation);
    createDestinationFolder(destination);
    return writeImage(picture.width, picture.height, picture.pixels, destination, format, bitDepth,
                      scan.dpi, existing);
}

}  // namespace lumivex
