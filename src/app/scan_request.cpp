/*
 * Builds scan requests from the settings and checks them before a scan. makeScanRequest and
 * makeOverviewRequest settle resolution, exposure and levels; checkScanRequest then throws
 * UnusableRequest with a sentence for the user when the selection or the file name cannot work.
 * Nothing here keeps state between calls.
 */
#include "app/scan_request.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

#include "asic/scan_geometry.h"
#include "base/log.h"
#include "session/scan_selection.h"
#include "usb/model_names.h"

namespace lumivex {

std::optional<ScannerInfo> scannerInfoForProduct(int productID) {
    // The range check comes before the narrowing cast, which would turn 0x11824 into 0x1824 and
    // accept it as a supported product.
    if (productID < 0 || productID > 0xFFFF ||
        !isSupportedProductID(static_cast<uint16_t>(productID))) {
        return std::nullopt;
    }
    return scannerInfoFor(productID);
}

int correctedResolution(int resolution, const std::vector<int>& offered) {
    if (std::find(offered.begin(), offered.end(), resolution) != offered.end()) {
        return resolution;
    }
    // The first match in list order wins, so it is the lowest such resolution only if the list
    // ascends. With 1200, 2400 and 7200 offered, 5000 becomes 2400; with 300 and 600, 1000 becomes
    // 600.
    const auto fullQuality =
        std::find_if(offered.begin(), offered.end(), [](int dpi) { return dpi >= 2400; });
    if (fullQuality != offered.end()) {
        return *fullQuality;
    }
    return offered.empty() ? 2400 : offered.back();
}

bool isMultiExposureAvailable(const std::optional<ScannerInfo>& scanner, int resolution) {
    if (!scanner) {
        return false;
    }
    const auto& me = scanner->multiExposureResolutions;
    return std::find(me.begin(), me.end(), resolution) != me.end();
}

ScanRequest makeScanRequest(const ScanSettings& settings, const NormRect& crop,
                            const std::optional<Levels>& levels,
                            const std::optional<ScannerInfo>& scanner) {
    ScanRequest request;
    request.resolution = settings.resolution;
    request.selection = crop;
    request.multiExposure =
        settings.multiExposure && isMultiExposureAvailable(scanner, settings.resolution);
    request.settings = settings;
    // With automatic levels, frozenLevels stays empty even if the caller passes levels.
    if (!settings.autoLevels) {
        request.frozenLevels = levels;
    }
    return request;
}

ScanRequest makeOverviewRequest(const ScanSettings& settings) {
    ScanRequest request;
    request.resolution = kOverviewResolution;
    request.settings = settings;
    return request;
}

namespace {

constexpr double kMillimetresPerInch = 25.4;
// The narrowest line the sensor reads, in pixels at the pass's own resolution.
constexpr int kMinimumLinePixels = 16;

void checkSelectionSize(const ScanRequest& request) {
    const std::optional<NormArea> area = scanAreaForSelection(request.selection);
    if (!area) {
        return;  // the whole frame
    }
    const Gl128Model model = makeOpticFilm8100V2();
    try {
        makeScanGeometry(request.resolution, model, area);
    } catch (const ScannerError&) {
        // The pass runs at the resolution times the host's reduction; its smallest pass is one
        // line high and a minimum of pixels wide.
        int passDpi = request.resolution;
        // The same resolution is tried over the whole frame: if that fails too, the selection is
        // not the cause and the geometry's own message goes out.
        try {
            passDpi *= makeScanGeometry(request.resolution, model, std::nullopt).hostDownsample;
        } catch (const ScannerError& e) {
            throw UnusableRequest(e.message());
        }
        // A 600 dpi request with a host reduction of 2 runs at 1200 dpi, so the least width is 16
        // · 25.4 / 1200 ≈ 0.339 mm and the least height about 0.0212 mm.
        const double minWidth = kMinimumLinePixels * kMillimetresPerInch / passDpi;
        const double minHeight = kMillimetresPerInch / passDpi;
        const double width = (area->x2 - area->x1) * model.xSizeTAmm;
        const double height = (area->y2 - area->y1) * model.ySizeTAmm;
        throw UnusableRequest(formatText(
            "The selection is too small to scan at %d dpi: it must be at least %.3g mm wide "
            "and %.3g mm high, and it is %.3g mm by %.3g mm. Draw a larger selection.",
            request.resolution, minWidth, minHeight, width, height));
    }
}

void checkNameLength(const ScanSettings& settings) {
    namespace fs = std::filesystem;
    // The length is counted in bytes on the whole name nextFilePath returns, so a letter that
    // takes two bytes in UTF-8 counts twice.
    const std::string name =
        nextFilePath(settings.folderPath, settings.baseName, settings.format).filename().string();
    // The limit belongs to the file system the folder will be on: that of its nearest
    // existing part.
    std::error_code ec;
    fs::path existing = settings.folderPath.empty() ? fs::path(".") : fs::path(settings.folderPath);
    // The root is its own parent, so without the root test the loop might not end. A relative path
    // stops at its first part, whether or not that exists.
    while (existing.has_parent_path() && existing != existing.root_path() &&
           !fs::exists(existing, ec)) {
        existing = existing.parent_path();
    }
    errno = 0;
    long limit = ::pathconf(existing.c_str(), _PC_NAME_MAX);
    if (limit <= 0) {
        limit = NAME_MAX;  // no answer: the limit of the usual Linux file systems
    }
    if (static_cast<long>(name.size()) > limit) {
        throw UnusableRequest(formatText(
            "The base name is too long: file names in %s can be at most %ld bytes, and the "
            "scan's would have %zu. Choose a shorter base name.",
            settings.folderPath.c_str(), limit, name.size()));
    }
}

}  // namespace

void checkScanRequest(const ScanRequest& request) {
    // The selection comes first, so its message is the one shown when both checks would fail.
    checkSelectionSize(request);
    checkNameLength(request.settings);
}

}  // namespace lumivex
