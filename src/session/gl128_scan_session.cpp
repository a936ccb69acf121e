// The single-pass scan of a session and the clean-up every pass shares.
#include "session/gl128_scan_session.h"

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/scanner_error.h"
#include "pipeline/raw_assembly.h"
#include "session/pipeline_inputs.h"

namespace lumivex {

Gl128ScanSession::Gl128ScanSession(Gl128& asic, Calibrator& calibrator)
    : asic_(asic), model_(asic.model()), calibrator_(calibrator) {}

SampleBlock Gl128ScanSession::scanSinglePass(int resolution, const std::optional<NormArea>& area,
                                             const ProgressHandler& progress,
                                             const CancelFlag* cancel, RowCorrection* pending) {
    // The image pass feeds the carriage; with motor moves off it cannot run at all.
    if (!asic_.motorMovesEnabled) {
        throw ScannerError::asic("Motor moves are disabled");
    }
    asic_.setScanClock();
    if (!asic_.initialized()) {
        asic_.initialise();
    }

    const ScanGeometry g = makeScanGeometry(resolution, model_, area);
    logInfo("scan ", g.resolution, "dpi pixels=", g.pixels, " lines=", g.lines,
            " bytes=", int64_t{g.opticalLineCount} * g.lineBytes);

    CalibEntryPtr entry = calibrator_.prepare(g);
    const std::optional<HostReferences> refs = hostReferences(*entry);

    // With the ASIC's shading the assembled samples are the ones the make-up measures, so
    // its histograms are counted while the pass arrives; the host flat-field changes the
    // samples first and counts them itself.
    ChannelHistograms makeupCounts;
    SampleBlock block = readAndAssemble(g, 0, true, false, progress, cancel, nullptr,
                                        refs ? nullptr : &makeupCounts);
    entry.reset();

    // The sensor sees the film from the other side: its rows run right to left. The rows
    // are turned round in the last pass over the samples, together with the make-up and
    // the clamp (or by whoever reads the rows last, when that pass is left pending).
    const RowOrder order = model_.mirrorX ? RowOrder::mirrored : RowOrder::asScanned;
    if (refs) {
        return hostFlatField(std::move(block), *refs, g, true, order, pending);
    }
    if (pending != nullptr) {
        *pending = planExposureMakeupAndClamp(block, "asic shading", false, order, &makeupCounts);
        return block;
    }
    return exposureMakeupAndClamp(std::move(block), "asic shading", false, order, &makeupCounts);
}

SampleBlock Gl128ScanSession::readAndAssemble(const ScanGeometry& geometry, int exposure,
                                              bool shortExposure, bool longClock,
                                              const ProgressHandler& progress,
                                              const CancelFlag* cancel, SaturationMap* saturation,
                                              ChannelHistograms* makeupCounts) {
    // The lines are assembled while the pass arrives: the raw pass (900 MB at 7200 dpi) is
    // never held whole, and little is left to do after its last byte. A layout the
    // assembly refuses is read whole and refused, with its reason, afterwards.
    const RawLayout layout = rawLayoutOf(geometry);
    std::optional<StreamedRawAssembly> streamed;
    if (StreamedRawAssembly::canStream(layout)) {
        streamed.emplace(layout, saturation != nullptr, makeupCounts != nullptr);
    }
    RawPassBytes bytes;
    asic_.lampOn();
    try {
        asic_.configureImagePass(geometry, exposure, shortExposure, longClock, calibrator_.afe());
        asic_.startImagePass();
        if (streamed) {
            asic_.readImagePass(geometry, *streamed, bulkStreamActive_, progress, cancel);
        } else {
            bytes = asic_.readImagePass(geometry, bulkStreamActive_, progress, cancel);
        }
    } catch (...) {
        finishPass();
        throw;
    }
    finishPass();
    requireParkedAfterPass();
    if (streamed) {
        return streamed->finish(saturation, makeupCounts);
    }
    SampleBlock block = assembleRawScan(std::move(bytes), layout, saturation);
    if (makeupCounts != nullptr) {
        *makeupCounts = channelHistograms(block, makeupWindow(block.width, block.height));
    }
    return block;
}

void Gl128ScanSession::requireParkedAfterPass() {
    if (asic_.parkOK) {
        return;
    }
    // The parking may have failed only in its sequence (a transfer that timed out) while the
    // ASIC still took the carriage home by itself: look once more.
    constexpr double kRecheckSeconds = 2.0;
    try {
        asic_.waitHome(kRecheckSeconds);
    } catch (const ScannerError& e) {
        if (e.kind() != ScannerError::Kind::motorTimeout) {
            throw;
        }
        // A carriage that cannot get home was held during the pass, so its lines do not show
        // the film where the picture puts them; and no further pass can start.
        throw ScannerError::motorTimeout(
            "The scanner's carriage did not return home after the scan. Check that the film "
            "holder moves freely, then switch the scanner off and on again.");
    }
}

void Gl128ScanSession::finishPass() noexcept {
    asic_.stopMotor();
    if (!bulkStreamActive_) {
        return;
    }
    bulkStreamActive_ = false;
    // Draining never throws by contract; what could fail here is only the log line, and
    // a clean-up path must not turn that into a second error.
    try {
        asic_.proto().abortBulkStream();
    } catch (...) {
        try {
            logError("abort_bulk_stream failed after the pass");
        } catch (...) {
        }
    }
}

SampleBlock Gl128ScanSession::hostFlatField(SampleBlock block, const HostReferences& refs,
                                            const ScanGeometry& geometry, bool finish,
                                            RowOrder order, RowCorrection* pending) {
    const HostReferences reduced = reduceReferences(refs, geometry.hostDownsample);
    return applyHostCalibration(std::move(block), reduced.dark, reduced.white, finish, order,
                                pending);
}

std::optional<HostReferences> Gl128ScanSession::hostReferences(const CalibEntry& entry) const {
    const CalibEntryPtr& active = calibrator_.active();
    if (active && active->asicShading) {
        return std::nullopt;
    }
    if (calibrator_.preferAsicShading() && asic_.asicShadingReady) {
        return std::nullopt;
    }
    if (!entry.hostDark || !entry.hostWhite) {
        return std::nullopt;
    }
    return HostReferences{*entry.hostDark, *entry.hostWhite};
}

}  // namespace lumivex
