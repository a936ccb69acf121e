// Calibrator: the calibrations of one scan job, one per image window. Before every image
// pass it either reuses the calibration it holds for exactly that window (reloading it into
// the ASIC only when needed) or runs a fresh one: the AFE search when the stored AFE does
// not fit, then the shading calibration, retried once when the shading is rejected. It
// decides whether the pass uses the ASIC's shading table or the host's flat-field
// correction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "asic/afe_frontend.h"
#include "asic/gl128.h"
#include "asic/scan_geometry.h"
#include "calibration/shading_calibration.h"

namespace lumivex {

// One calibration for one window, keyed by (resolution, startx, pixels) of the pass's
// geometry. Shared and never changed after it is made.
struct CalibEntry {
    int resolution = 0;
    int startx = 0;
    int pixels = 0;
    // True: the ASIC applies `shadingBlob`. False: the host applies hostDark/hostWhite.
    bool asicShading = false;
    std::optional<std::vector<uint8_t>> shadingBlob;
    AfeFrontend afe;
    // One triple per output pixel, exactly `pixels` long; present only for host entries.
    std::optional<PixelTriples> hostDark;
    std::optional<PixelTriples> hostWhite;

    bool sameWindow(int otherResolution, int otherStartx, int otherPixels) const {
        return resolution == otherResolution && startx == otherStartx && pixels == otherPixels;
    }
};

using CalibEntryPtr = std::shared_ptr<const CalibEntry>;

// Host references fitted to a pass's width: cut to the first `pixels` triples, or extended
// by repeating the last one.
PixelTriples fitToPixels(const PixelTriples& triples, int pixels);

class Calibrator {
  public:
    explicit Calibrator(Gl128& asic) : asic_(asic) {}
    Calibrator(const Calibrator&) = delete;
    Calibrator& operator=(const Calibrator&) = delete;

    // Makes the scanner ready for the pass: the stored calibration of this window when
    // there is one, reloaded only if needed; otherwise a fresh calibration.
    CalibEntryPtr prepare(const ScanGeometry& geometry);
    // A fresh calibration with one retry after a rejected shading.
    CalibEntryPtr calibrate(const ScanGeometry& geometry);
    // Adds an entry, replacing any entry of the same window.
    void store(CalibEntryPtr entry);
    // Puts a stored ASIC-shading entry back into the scanner: AFE and table.
    void loadAsicEntry(const CalibEntryPtr& entry);
    // Whether the entry's table is the one in ASIC memory, and still trusted.
    bool isLoaded(const CalibEntry& entry) const;
    // Refuses to go on unless the carriage is at home.
    void requireHomeForCalibration();
    // Takes `afe`, found for `resolution`, as the AFE setting the following calibrations
    // start from (a job's first calibration finds its own).
    void useAfe(const AfeFrontend& afe, int resolution);

    Gl128& asic() { return asic_; }
    const std::vector<CalibEntryPtr>& entries() const { return entries_; }
    // The entry chosen for the pass about to run.
    const CalibEntryPtr& active() const { return active_; }
    // The ASIC-shading entry whose table is believed to be in ASIC memory.
    const CalibEntryPtr& loadedAsicShading() const { return loadedAsicShading_; }
    // True when the pass about to run is to use the ASIC's shading table.
    bool preferAsicShading() const { return preferAsicShading_; }
    // The AFE setting of the last calibration or reload, and the resolution (raised to the
    // minimum ASIC resolution) it was found for.
    const std::optional<AfeFrontend>& afe() const { return afe_; }
    std::optional<int> afeResolution() const { return afeResolution_; }

  private:
    // Reads the status register twice; true when the second read has the carriage at home.
    bool carriageAtHome();
    // An entry for the window of `g` with the current AFE setting.
    std::shared_ptr<CalibEntry> newEntry(const ScanGeometry& g) const;

    Gl128& asic_;
    std::vector<CalibEntryPtr> entries_;
    CalibEntryPtr active_;
    CalibEntryPtr loadedAsicShading_;
    bool preferAsicShading_ = false;
    std::optional<AfeFrontend> afe_;
    std::optional<int> afeResolution_;
};

}  // namespace lumivex
