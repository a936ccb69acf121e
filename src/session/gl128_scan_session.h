// Gl128ScanSession: the scanning stage of one job. It plans the pass geometry, has the
// calibrator make the scanner ready for that window, programs and reads the image pass,
// and turns the raw bytes into a finished block of 16-bit RGB samples: raw line assembly,
// then either the host flat-field or the exposure make-up after an ASIC-shaded pass, the
// border clamp, and the mirroring of the sensor's reversed rows.
//
// Every pass ends with finishPass, successful or not, so the carriage is parked and no
// bulk stream is left open when the session returns or throws. The lamp stays on; the
// job switches it off when it releases the scanner.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "asic/gl128.h"
#include "asic/scan_geometry.h"
#include "base/cancel_flag.h"
#include "base/sample_block.h"
#include "calibration/calibrator.h"
#include "pipeline/host_corrections.h"
#include "pipeline/raw_assembly.h"
#include "session/scan_event.h"

namespace lumivex {

class Gl128ScanSession {
  public:
    using ProgressHandler = std::function<void(double fraction)>;
    // A status text with the stage it begins.
    using StatusHandler = std::function<void(const std::string& text, ScanStage stage)>;

    // Works with the job's driver and calibrator, which must outlive the session; the model
    // is copied from the driver as it stands now.
    Gl128ScanSession(Gl128& asic, Calibrator& calibrator);
    Gl128ScanSession(const Gl128ScanSession&) = delete;
    Gl128ScanSession& operator=(const Gl128ScanSession&) = delete;

    // One calibrated pass of `area` (none: the full frame) at `resolution` dpi with the
    // short exposure. `progress` receives the fraction read; a set `cancel` flag ends the
    // reading with ScannerError::cancelled. With `pending`, the last correction of the rows
    // (make-up, border clamp, mirroring) is stored there instead of applied.
    SampleBlock scanSinglePass(int resolution, const std::optional<NormArea>& area,
                               const ProgressHandler& progress, const CancelFlag* cancel,
                               RowCorrection* pending = nullptr);

    // The two-pass short and long exposure scan of the same area, registered and merged.
    SampleBlock scanMultiExposure(int resolution, const std::optional<NormArea>& area,
                                  const ProgressHandler& progress, const StatusHandler& status,
                                  const CancelFlag* cancel);
    // One pass of that scan with `exposure`, calibrated afresh when `recalibrate`, flat-fielded
    // on the host when the calibration says so, mirrored, without make-up. `statusText`
    // appears with the pass's first data; progress fills the job's first half for the short
    // pass and the second half for the long one. With `saturation`, also reports which of
    // the returned samples a saturated raw sample fed (in the same, mirrored, layout).
    SampleBlock scanExposurePass(bool longPass, int exposure, bool recalibrate,
                                 const std::string& statusText, const ScanGeometry& geometry,
                                 const ProgressHandler& progress, const StatusHandler& status,
                                 const CancelFlag* cancel, SaturationMap* saturation = nullptr);

    // The clean-up after every pass: parks the carriage and, when a bulk request was left
    // half read, drains the pipe (which marks the transport for a reset at close).
    void finishPass() noexcept;

    // The host flat-field levels of `entry`, or none when the pass is corrected by the
    // ASIC's shading table (or the entry has no host levels).
    std::optional<HostReferences> hostReferences(const CalibEntry& entry) const;

    Gl128& asic() { return asic_; }
    const Gl128Model& model() const { return model_; }
    Calibrator& calibrator() { return calibrator_; }
    bool bulkStreamActive() const { return bulkStreamActive_; }

  private:
    // Lamp on, then programs, starts and reads one image pass of `geometry` and assembles
    // its raw lines (with `saturation`, also the map of where the pass saturated; with
    // `makeupCounts`, the histograms of the block's make-up window, counted while the pass
    // arrives where it can); the pass is finished (carriage parked, a half-read stream
    // drained) on every way out.
    SampleBlock readAndAssemble(const ScanGeometry& geometry, int exposure, bool shortExposure,
                                bool longClock, const ProgressHandler& progress,
                                const CancelFlag* cancel, SaturationMap* saturation,
                                ChannelHistograms* makeupCounts = nullptr);
    // Fails when the carriage is not home after a pass: it was jammed during it.
    void requireParkedAfterPass();

    // The host flat-field of an assembled block of `geometry`, with the references reduced
    // as the block was (below the ASIC's lowest resolution the host averages columns).
    static SampleBlock hostFlatField(SampleBlock block, const HostReferences& refs,
                                     const ScanGeometry& geometry, bool finish,
                                     RowOrder order = RowOrder::asScanned,
                                     RowCorrection* pending = nullptr);

    Gl128& asic_;
    Gl128Model model_;
    Calibrator& calibrator_;
    // True while an announced bulk request has not been read to its end.
    bool bulkStreamActive_ = false;
};

}  // namespace lumivex
