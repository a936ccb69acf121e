// Calibrator: the per-job calibration cache and the policy that runs, retries and reloads
// calibrations.
#include "calibration/calibrator.h"

#include <algorithm>

#include "base/log.h"
#include "base/scanner_error.h"
#include "calibration/afe_calibration.h"

namespace lumivex {
namespace {

constexpr const char* kMotorMovesDisabled = "Motor moves are disabled";
constexpr const char* kNotAtHome =
    "The scanner's carriage is not in its home position, and this scanner cannot be sent home "
    "by software. Switch the scanner off and on again.";
// Host references need enough pixels to mean anything.
constexpr std::size_t kMinHostPixels = 8;

// Keeps the driver from moving the carriage while stationary calibration work runs, and
// gives the previous setting back on every way out.
class MotorMovesDisarmed {
  public:
    explicit MotorMovesDisarmed(Gl128& asic) : asic_(asic), saved_(asic.motorMovesEnabled) {
        asic_.motorMovesEnabled = false;
    }
    ~MotorMovesDisarmed() { asic_.motorMovesEnabled = saved_; }
    MotorMovesDisarmed(const MotorMovesDisarmed&) = delete;
    MotorMovesDisarmed& operator=(const MotorMovesDisarmed&) = delete;

  private:
    Gl128& asic_;
    bool saved_;
};

}  // namespace

PixelTriples fitToPixels(const PixelTriples& triples, int pixels) {
    if (pixels <= 0 || triples.empty()) {
        return {};
    }
    const std::size_t count = static_cast<std::size_t>(pixels);
    PixelTriples fitted(triples.begin(), triples.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(count, triples.size())));
    fitted.resize(count, triples.back());
    return fitted;
}

bool Calibrator::carriageAtHome() {
    // The status is read twice in a row and the second value counts, as everywhere the
    // driver looks at the carriage: the first read can still show a stale state.
    asic_.readStatus();
    return (asic_.readStatus() & gl128::kStatusAtHome) != 0;
}

void Calibrator::requireHomeForCalibration() {
    if (carriageAtHome()) {
        return;
    }
    if (!asic_.motorMovesEnabled) {
        throw ScannerError::asic(kMotorMovesDisabled);
    }
    if (!carriageAtHome()) {
        throw ScannerError::asic(kNotAtHome);
    }
}

bool Calibrator::isLoaded(const CalibEntry& entry) const {
    if (!asic_.asicShadingReady || !loadedAsicShading_) {
        return false;
    }
    const CalibEntry& loaded = *loadedAsicShading_;
    return loaded.asicShading && loaded.shadingBlob && entry.shadingBlob &&
           loaded.sameWindow(entry.resolution, entry.startx, entry.pixels) &&
           *loaded.shadingBlob == *entry.shadingBlob;
}

void Calibrator::store(CalibEntryPtr entry) {
    if (!entry) {
        return;
    }
    std::erase_if(entries_, [&](const CalibEntryPtr& e) {
        return e->sameWindow(entry->resolution, entry->startx, entry->pixels);
    });
    entries_.push_back(std::move(entry));
}

void Calibrator::useAfe(const AfeFrontend& afe, int resolution) {
    afe_ = afe;
    afeResolution_ = std::max(asic_.model().minAsicDpi, resolution);
}

void Calibrator::loadAsicEntry(const CalibEntryPtr& entry) {
    MotorMovesDisarmed disarmed(asic_);
    requireHomeForCalibration();
    asic_.writeAfe(entry->afe);
    useAfe(entry->afe, entry->resolution);
    asic_.uploadShadingTable(entry->shadingBlob ? std::span<const uint8_t>(*entry->shadingBlob)
                                                : std::span<const uint8_t>());
    asic_.asicShadingReady = true;
    preferAsicShading_ = true;
    active_ = entry;
    loadedAsicShading_ = entry;
}

CalibEntryPtr Calibrator::prepare(const ScanGeometry& g) {
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const CalibEntryPtr& e) {
        return e->sameWindow(g.resolution, g.startx, g.pixels);
    });
    active_ = found == entries_.end() ? nullptr : *found;
    if (!active_) {
        return calibrate(g);
    }
    CalibEntryPtr entry = active_;

    if (entry->asicShading && entry->shadingBlob) {
        if (isLoaded(*entry)) {
            // The table in ASIC memory is this one and nothing has reset the ASIC since.
            preferAsicShading_ = true;
            return entry;
        }
        loadAsicEntry(entry);
        return entry;
    }
    if (!entry->asicShading && entry->hostDark) {
        // The host corrects this pass; whatever table the ASIC holds must not be applied.
        asic_.writeAfe(entry->afe);
        useAfe(entry->afe, entry->resolution);
        asic_.asicShadingReady = false;
        preferAsicShading_ = false;
        loadedAsicShading_ = nullptr;
        return entry;
    }
    return calibrate(g);
}

CalibEntryPtr Calibrator::calibrate(const ScanGeometry& g) {
    const int floorDpi = g.asicResolution;
    for (int attempt = 1;; ++attempt) {
        ShadingResult shading;
        {
            // Stationary strips must not move the carriage; the motorised white strip moves
            // it under the ASIC's own control and needs no permission from the driver.
            MotorMovesDisarmed disarmed(asic_);
            if (!carriageAtHome()) {
                // Motor moves are off here, so the carriage cannot be sent home.
                throw ScannerError::asic(kMotorMovesDisabled);
            }
            if (!(afe_ && afeReusable(afeResolution_, floorDpi))) {
                logInfo("GL128 running stationary AFE search (attempt ", attempt, ")");
                useAfe(calibrateAfe(asic_, g.resolution), g.resolution);
            }
            shading = calibrateShading(asic_, afe_, g.resolution, g.pixelStartx, g.pixelEndx,
                                       g.registerDpiset);
        }

        if (shading.verdict == ShadingVerdict::asicShading) {
            auto entry = newEntry(g);
            entry->asicShading = true;
            entry->shadingBlob = std::move(shading.table);
            CalibEntryPtr stored = entry;
            store(stored);
            active_ = stored;
            loadedAsicShading_ = stored;
            preferAsicShading_ = true;
            return stored;
        }

        if (shading.verdict == ShadingVerdict::hostFlatField && afe_ &&
            shading.dark.size() >= kMinHostPixels) {
            auto entry = newEntry(g);
            entry->asicShading = false;
            entry->hostDark = fitToPixels(shading.dark, g.pixels);
            entry->hostWhite = fitToPixels(shading.white, g.pixels);
            CalibEntryPtr stored = entry;
            store(stored);
            active_ = stored;
            loadedAsicShading_ = nullptr;
            preferAsicShading_ = false;
            logInfo("GL128 host dark/white calib dpi=", g.resolution, " (ASIC DVDSET off)");
            return stored;
        }

        const std::string reason =
            shading.reason.empty() ? "ASIC shading validation failed" : shading.reason;
        if (attempt >= 2) {
            throw ScannerError::calibration("Calibration failed (" + reason +
                                            "). Retry the scan; power-cycle the scanner if it "
                                            "persists.");
        }
        logWarning("GL128 colour shading rejected (", reason, ") — retrying once");
        if (!asic_.motorMovesEnabled) {
            throw ScannerError::asic(kMotorMovesDisabled);
        }
        if (!carriageAtHome()) {
            throw ScannerError::asic(kNotAtHome);
        }
    }
}

std::shared_ptr<CalibEntry> Calibrator::newEntry(const ScanGeometry& g) const {
    auto entry = std::make_shared<CalibEntry>();
    entry->resolution = g.resolution;
    entry->startx = g.startx;
    entry->pixels = g.pixels;
    entry->afe = afe_.value_or(AfeFrontend{});
    return entry;
}

}  // namespace lumivex
