/*
 * Each render follows the same chain: settle the levels, build the tone curve from them, apply it
 * to the grey values, then orient the result. The levels must be known before the first pixel is
 * toned, because the whole curve depends on them. The preview and processScan run the chain on a
 * complete grey image, while renderFinal does so only when it must. Otherwise it hands the writer
 * a callback that tones rows on request, after a separate measuring pass if no levels were given.
 */
#include "imaging/film_render.h"

#include <algorithm>
#include <utility>

#include "imaging/film_conversion.h"
#include "imaging/orientation.h"

namespace lumivex {
namespace {

// Where a scan's automatic levels are measured: all of it but the margin.
NormRect levelsRegion() {
    // The last two values are corners, not sizes: a margin of 0.03 gives 0.03 to 0.97 on both
    // axes.
    return {kLevelsMargin, kLevelsMargin, 1 - kLevelsMargin, 1 - kLevelsMargin};
}

}  // namespace

PreviewRender renderPreview(const GrayImage& overview, const NormRect& crop, bool autoLevels,
                            const std::optional<Levels>& levels, const Adjustments& adjustments,
                            const Orientation& orientation) {
    PreviewRender result;
    if (autoLevels || !levels) {
        const NormRect r = normalizedRect(crop);
        const double w = r.x2 - r.x1;
        const double h = r.y2 - r.y1;
        // The margin is a share of the crop, not of the frame: a crop from x 0.2 to 0.7 is 0.5
        // wide, so it is measured from 0.215 to 0.685.
        const NormRect inner{r.x1 + kLevelsMargin * w, r.y1 + kLevelsMargin * h,
                             r.x2 - kLevelsMargin * w, r.y2 - kLevelsMargin * h};
        result.levels = measureLevels(overview, inner, adjustments.clipPercent);
    } else {
        result.levels = *levels;
    }
    const auto curve = buildToneCurve(adjustments.kind, result.levels.low, result.levels.high,
                                      adjustments.brightness, adjustments.contrast);
    // The overview is copied into the by-value parameter, so the caller's picture stays untoned
    // and can be rendered again with other settings.
    GrayImage picture = orientImage(applyToneCurve(curve, overview), orientation.rotation,
                                    orientation.flipHorizontal);
    // The size comes from the oriented picture, since a quarter turn swaps width and height.
    result.bitmap = makeGrayBitmap(picture.width, picture.height, picture.pixels, 8);
    return result;
}

GrayImage processScan(const RawScan& scan, const std::optional<Levels>& levels,
                      const Adjustments& adjustments, const Orientation& orientation) {
    GrayImage gray = grayFromRGB(scan);
    const Levels used =
        levels ? *levels : measureLevels(gray, levelsRegion(), adjustments.clipPercent);
    const auto curve = buildToneCurve(adjustments.kind, used.low, used.high, adjustments.brightness,
                                      adjustments.contrast);
    // The levels have been measured by now, so the grey picture can be given up and toned in
    // place; don't read it after this.
    return orientImage(applyToneCurve(curve, std::move(gray)), orientation.rotation,
                       orientation.flipHorizontal);
}

std::filesystem::path renderFinal(const RawScan& scan, const std::optional<Levels>& levels,
                                  const Adjustments& adjustments, const Orientation& orientation,
                                  OutputFormat format, int bitDepth,
                                  const std::filesystem::path& destination, ExistingFile existing,
                                  const std::function<bool()>& cancelled) {
    // Negative sizes count as 0, which keeps the cast from turning them into huge values.
    const std::size_t pixels = static_cast<std::size_t>(std::max(scan.width, 0)) *
                               static_cast<std::size_t>(std::max(scan.height, 0));
    // A scan short of samples also goes this way: tonedGrayRows needs them all, whereas
    // grayFromRGB answers with an all-zero image.
    if (!keepsRowsAsScanned(orientation.rotation, orientation.flipHorizontal) ||
        scan.rgb.size() < pixels * 3) {
        const GrayImage picture = processScan(scan, levels, adjustments, orientation);
        createDestinationFolder(destination);
        return writeImage(picture.width, picture.height, picture.pixels, destination, format,
                          bitDepth, scan.dpi, existing, cancelled);
    }
    // The picture keeps the scan's rows: each is made from the samples when the encoder asks
    // for it, by the thread that encodes it, and no whole grey picture is held.
    const Levels used =
        levels ? *levels : measureGrayLevels(scan, levelsRegion(), adjustments.clipPercent);
    const auto curve = buildToneCurve(adjustments.kind, used.low, used.high, adjustments.brightness,
                                      adjustments.contrast);
    // The writer opens its pending file in this folder, so the folder has to exist first.
    createDestinationFolder(destination);
    // Capturing by reference works because writeImage asks for all rows before it returns. The
    // threads encoding a TIFF may call this at the same time, so it must not change shared state.
    const PictureRows rows = [&scan, &curve](int first, int count, uint16_t* out) {
        tonedGrayRows(scan, curve, first, count, out);
    };
    return writeImage(scan.width, scan.height, rows, destination, format, bitDepth, scan.dpi,
                      existing, cancelled);
}

}  // namespace lumivex
