// What one overview or scan asks of the scanner and of the processing after it, and the
// rules that tie the user's settings to what the selected scanner offers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "asic/gl128_model.h"
#include "base/norm_rect.h"
#include "base/scanner_error.h"
#include "imaging/film_types.h"

namespace lumivex {

// The overview is always a quick pass of the whole frame at this resolution, whatever the
// selection and resolution settings say.
inline constexpr int kOverviewResolution = 300;

// A snapshot taken when the user starts: later changes to the settings, the selection or the
// levels do not reach a job that is already running.
struct ScanRequest {
    int resolution = 2400;       // dpi
    NormRect selection;          // frame coordinates, 0…1, as the user sees the film
    bool multiExposure = false;  // already checked against the scanner
    ScanSettings settings;
    std::optional<Levels> frozenLevels;  // none: measured from the scan

    bool operator==(const ScanRequest&) const = default;
};

// The description of a product id when the driver supports it, else none.
std::optional<ScannerInfo> scannerInfoForProduct(int productID);

// A resolution the scanner offers stays; otherwise the first offered resolution of at least
// 2400 dpi (the resolution for a full-quality scan), else the highest one it offers, and
// 2400 when it offers none.
int correctedResolution(int resolution, const std::vector<int>& offered);

// Two-exposure scanning is offered at the resolutions the scanner's model lists for it.
bool isMultiExposureAvailable(const std::optional<ScannerInfo>& scanner, int resolution);

// The request of a scan: the settings' resolution and multi-exposure (where available),
// the selection, and the levels frozen by the user (none when automatic levels are on).
ScanRequest makeScanRequest(const ScanSettings& settings, const NormRect& crop,
                            const std::optional<Levels>& levels,
                            const std::optional<ScannerInfo>& scanner);

// The request of an overview: 300 dpi, the whole frame, one exposure, automatic levels.
ScanRequest makeOverviewRequest(const ScanSettings& settings);

// A request refused before the scanner is opened, for a value the user can change (the
// selection, the name); the message says the limit. The command line exits 2 for it.
class UnusableRequest : public ScannerError {
  public:
    explicit UnusableRequest(std::string message) : ScannerError(Kind::scan, std::move(message)) {}
};

// Checks what needs no scanner, so that a scan that cannot succeed is refused at once rather
// than after warm-up and calibration, or after the whole pass:
// - the selection covers at least one line and the sensor's smallest line width at the
//   resolution;
// - the file name ("<base> <n>.<ext>") fits the file system of the output folder (its
//   nearest existing part).
// Throws UnusableRequest.
void checkScanRequest(const ScanRequest& request);

}  // namespace lumivex
