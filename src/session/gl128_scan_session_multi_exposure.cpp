// The two-pass multi-exposure scan of a session: short pass, choice of the long exposure,
// recalibrated long pass, registration, warp, merge, and the make-up of the result.
#include "session/multi_exposure_status.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/scanner_error.h"
#include "pipeline/exposure/long_exposure_choice.h"
#include "pipeline/exposure/merge.h"
#include "pipeline/exposure/registration.h"
#include "pipeline/exposure/warp.h"
#include "pipeline/host_corrections.h"
#include "pipeline/raw_assembly.h"
#include "session/gl128_scan_session.h"
#include "session/pipeline_inputs.h"

namespace lumivex {

namespace {

// "[a, b, c]" with each element as the log writes it.
template <class T, std::size_t N>
std::string bracketList(const std::array<T, N>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += concatText(values[i]);
    }
    out += "]";
    return out;
}

}  // namespace

double multiExposureProgress(bool longPass, double passFraction) {
    const double overall = longPass ? (passFraction + 1.0) * 0.5 : passFraction * 0.5;
    return std::min(overall, 1.0);
}

SampleBlock Gl128ScanSession::scanMultiExposure(int resolution, const std::optional<NormArea>& area,
                                                const ProgressHandler& progress,
                                                const StatusHandler& status,
                                                const CancelFlag* cancel) {
    // Both image passes feed the carriage; with motor moves off neither can run.
    if (!asic_.motorMovesEnabled) {
        throw ScannerError::asic("Motor moves are disabled");
    }
    if (!asic_.initialized()) {
        asic_.initialise();
    }
    auto announce = [&status](const char* text, ScanStage stage) {
        if (status) {
            status(text, stage);
        }
    };

    const ScanGeometry g = makeScanGeometry(resolution, model_, area);
    const int shortExposure = model_.exposureShort;
    logInfo("GL128 multi-pass ", g.resolution, "dpi passes=2 me=true");
    announce(kStatusMeCalibrating, ScanStage::calibrating);

    SampleBlock shortPass = scanExposurePass(false, shortExposure, false, kStatusMeScanningShort, g,
                                             progress, status, cancel);

    // The long exposure is scaled from the dense end of the short pass and limited to what
    // the lamp and sensor were validated for at this resolution.
    const LongExposureLimits limits = longExposureLimits(model_, g.resolution);
    const LongExposureChoice choice = chooseLongExposure(shortPass, limits, shortExposure);
    const int longExposure = clampExposure(limits, choice.selected);
    logInfo("ME long exposure: short=", shortExposure, " proposed=", choice.proposed,
            " selected=", longExposure, " reason=", choice.reason);

    // The long pass runs with another exposure and the long pixel clock, so the dark level
    // and pixel response the short pass's shading measured do not hold for it: it always
    // calibrates again (keeping the AFE setting when that still fits).
    announce(kStatusMeCalibratingLong, ScanStage::calibrating);
    // A cancel that came late in the short pass must not cost a calibration and a long pass.
    if (cancel && cancel->isSet()) {
        throw ScannerError::cancelled();
    }
    SaturationMap saturated;
    SampleBlock longPass = scanExposurePass(true, longExposure, true, kStatusMeScanningLong, g,
                                            progress, status, cancel, &saturated);

    // The registration compares the passes on the long pass's scale; it is told the ratio
    // they were taken with rather than measuring it on what may be a very dense selection.
    const double ratio = static_cast<double>(longExposure) / static_cast<double>(shortExposure);
    announce(kStatusMeAligning, ScanStage::combining);
    const Alignment alignment = registerExposures(shortPass, longPass, ratio);
    const ExposureShift shift = summaryShift(alignment);
    logInfoF("ME long pass shift (dx, dy)=(%.3f, %.3f)", shift.dx, shift.dy);

    announce(kStatusMeMerging, ScanStage::combining);
    // The registration measured the long pass as assembled, where the outlines of clear
    // film average saturated and unsaturated raw samples just as in the short pass's
    // transfer. For the merge those averages are no measurement: they go to full scale, so
    // that the warp keeps them and their neighbourhood clipped and the merge takes the
    // short pass there.
    pinSaturatedSamples(longPass, saturated);
    saturated = SaturationMap{};
    WarpResult warped = warpLongExposure(longPass, alignment, kLongExposureSaturation);
    // The raw long pass is not needed once it has been resampled; at high resolutions it is
    // hundreds of megabytes.
    longPass = SampleBlock{};
    MergeResult merged = mergeExposures(shortPass, warped.block, warped.noiseFactors, ratio);
    shortPass = SampleBlock{};
    warped = WarpResult{};
    logInfo("ME merge ratio=", bracketList(merged.ratios), " alpha=", bracketList(merged.alphas),
            " beta=", bracketList(merged.betas), " fitted=", bracketList(merged.fitted));

    // Each pass was mirrored on its own before registration, so the merged block is already
    // in the film's orientation and is not mirrored again.
    return exposureMakeupAndClamp(std::move(merged.block), kMeMakeupLabel, true);
}

SampleBlock Gl128ScanSession::scanExposurePass(bool longPass, int exposure, bool recalibrate,
                                               const std::string& statusText, const ScanGeometry& g,
                                               const ProgressHandler& progress,
                                               const StatusHandler& status,
                                               const CancelFlag* cancel,
                                               SaturationMap* saturation) {
    asic_.setScanClock();
    CalibEntryPtr entry;
    if (recalibrate) {
        // The table in the ASIC belongs to the previous calibration; until the new one is
        // loaded nothing may rely on it.
        asic_.asicShadingReady = false;
        entry = calibrator_.calibrate(g);
    } else {
        entry = calibrator_.prepare(g);
    }

    // The pass announces itself when its data begins to arrive, not while it is being
    // programmed and positioned, so that the status text matches what the scanner does.
    bool announced = false;
    auto relay = [&](double fraction) {
        if (!announced) {
            announced = true;
            if (status) {
                status(statusText, ScanStage::readingImage);
            }
        }
        if (progress) {
            progress(multiExposureProgress(longPass, fraction));
        }
    };

    SampleBlock block = readAndAssemble(g, exposure, false, longPass, relay, cancel, saturation);

    std::optional<HostReferences> refs = hostReferences(*entry);
    entry.reset();

    // Only the flat-field here: the merge learns how the two passes relate from their raw
    // levels, and the make-up is applied once, to the merged result.
    // The sensor sees the film from the other side: its rows run right to left. Each pass
    // is turned round before registration so that both are measured in the film's
    // orientation (by the flat-field's pass over the samples when there is one).
    const RowOrder order = model_.mirrorX ? RowOrder::mirrored : RowOrder::asScanned;
    if (refs) {
        block = hostFlatField(std::move(block), *refs, g, false, order);
    } else if (model_.mirrorX) {
        block = mirrorRows(std::move(block));
    }
    if (saturation && model_.mirrorX) {
        *saturation = mirrorRows(std::move(*saturation));
    }
    return block;
}

}  // namespace lumivex
