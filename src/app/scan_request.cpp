#include "app/scan_request.h"

#include <algorithm>

#include "usb/model_names.h"

namespace lumivex {

std::optional<ScannerInfo> scannerInfoForProduct(int productID) {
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

}  // namespace lumivex
