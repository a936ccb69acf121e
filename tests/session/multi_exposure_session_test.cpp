// The two-pass multi-exposure scan on the virtual scanner, as a job runs it: its status
// texts and progress, the long pass's exposure and recalibration, the corrections each
// pass gets and the make-up of the result, the log lines, cancellation in every stage,
// and the refusal without motor moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "asic/gl128_model.h"
#include "asic/scan_geometry.h"
#include "base/scanner_error.h"
#include "pipeline/exposure/long_exposure_choice.h"
#include "session/film_scanner.h"
#include "session/gl128_scan_session.h"
#include "session/multi_exposure_status.h"
#include "session/pipeline_inputs.h"
#include "session/scan_job.h"
#include "support/log_capture.h"
#include "truth_comparison.h"
#include "virtual/virtual_film.h"
#include "virtual/virtual_scanner_source.h"
#include "virtual_job.h"

namespace lumivex::testing {
namespace {

// A small selection over the resolution target and the scene's edge: quick at 600 dpi, and
// with structure in both directions for the comparison with the truth.
const FrameRect kSelection{0.16, 0.36, 0.30, 0.46};

const std::vector<std::string> kMultiExposureTexts = {"Opening scanner…",
                                                      "Warming up…",
                                                      "Calibrating…",
                                                      "Scanning short exposure…",
                                                      "Calibrating for long exposure…",
                                                      "Scanning long exposure…",
                                                      "Aligning exposures…",
                                                      "Merging exposures…"};

struct MeRun {
    std::optional<RawScan> scan;
    std::optional<ScannerError> error;
    EventRecorder events;
    std::vector<std::string> log;
};

MeRun runMultiExposure(VirtualScannerSource& source, int dpi,
                       std::function<void(ScanJob&, const ScanEvent&)> onEvent = {},
                       const NormArea& area = scannerAreaOf(kSelection)) {
    LogCapture capture;
    MeRun run;
    auto job = makeTestJob();
    if (onEvent) {
        run.events.onEach = [&](const ScanEvent& e) { onEvent(*job, e); };
    }
    try {
        run.scan = job->run(source, dpi, area, true, run.events.handler());
    } catch (const ScannerError& e) {
        run.error = e;
    }
    run.log = capture.lines();
    return run;
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& log,
                                           const std::string& prefix) {
    std::vector<std::string> out;
    std::copy_if(log.begin(), log.end(), std::back_inserter(out),
                 [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    return out;
}

void expectReleased(VirtualScanner& twin) {
    EXPECT_FALSE(twin.lampOn()) << "lamp left on";
    EXPECT_TRUE(twin.atHome()) << "carriage not at home";
    EXPECT_FALSE(twin.motorRunning()) << "motor still running";
    EXPECT_FALSE(twin.interfaceClaimed()) << "interface still claimed";
}

Gl128Model twinModel(const VirtualScanner& twin) {
    return adjustedForSerial(makeOpticFilm8100V2(), twin.options().serialNumber);
}

TEST(MultiExposureProgress, ShortPassFillsTheFirstHalfAndLongPassTheSecond) {
    struct Case {
        bool longPass;
        double fraction;
        double expected;
    };
    for (const Case& c : {Case{false, 0.0, 0.0}, Case{false, 0.4, 0.2}, Case{false, 1.0, 0.5},
                          Case{true, 0.0, 0.5}, Case{true, 0.5, 0.75}, Case{true, 1.0, 1.0},
                          // A reading that over-reports never pushes the bar past its end.
                          Case{true, 1.3, 1.0}, Case{false, 1.2, 0.6}}) {
        EXPECT_DOUBLE_EQ(multiExposureProgress(c.longPass, c.fraction), c.expected)
            << (c.longPass ? "long " : "short ") << c.fraction;
    }
}

TEST(MultiExposureJob, StatusTextsInOrderProgressPerPassAndTheMergedScan) {
    VirtualScannerSource source;
    MeRun run = runMultiExposure(source, 600);
    ASSERT_TRUE(run.scan) << (run.error ? run.error->describe() : "no scan");
    VirtualScanner& twin = *source.scanner();
    EXPECT_EQ(run.events.statusTexts(), kMultiExposureTexts);
    // Progress belongs to the two passes; calibration and the host's alignment and merge
    // have none.
    EXPECT_EQ(run.events.statusStages(),
              (std::vector<ScanStage>{ScanStage::opening, ScanStage::warmingUp,
                                      ScanStage::calibrating, ScanStage::readingImage,
                                      ScanStage::calibrating, ScanStage::readingImage,
                                      ScanStage::combining, ScanStage::combining}));
    EXPECT_EQ(twin.imagePassesSinceOpen(), 2);

    // Each pass's text comes with its first data: the event right after it is progress, and
    // no progress comes before the short pass's text.
    const auto& events = run.events.events;
    auto at = [&](const std::string& text) {
        return std::find_if(events.begin(), events.end(),
                            [&](const ScanEvent& e) { return e.isStatus() && e.text == text; });
    };
    const auto shortStart = at("Scanning short exposure…");
    const auto longCalibration = at("Calibrating for long exposure…");
    const auto longStart = at("Scanning long exposure…");
    const auto aligning = at("Aligning exposures…");
    ASSERT_TRUE(shortStart < longCalibration && longCalibration < longStart &&
                longStart < aligning && aligning != events.end());
    EXPECT_TRUE(std::none_of(events.begin(), shortStart,
                             [](const ScanEvent& e) { return e.isProgress(); }));
    EXPECT_TRUE((shortStart + 1)->isProgress());
    EXPECT_TRUE((longStart + 1)->isProgress());
    EXPECT_TRUE(
        std::none_of(aligning, events.end(), [](const ScanEvent& e) { return e.isProgress(); }));

    // Short pass 0 … 0.5, long pass 0.5 … 1, each rising to its end.
    auto fractions = [](auto first, auto last) {
        std::vector<double> out;
        for (auto it = first; it != last; ++it) {
            if (it->isProgress()) {
                out.push_back(it->fraction);
            }
        }
        return out;
    };
    const auto shortFractions = fractions(shortStart, longCalibration);
    const auto longFractions = fractions(longStart, aligning);
    ASSERT_FALSE(shortFractions.empty());
    ASSERT_FALSE(longFractions.empty());
    EXPECT_EQ(fractions(longCalibration, longStart).size(), 0u);
    EXPECT_TRUE(std::is_sorted(shortFractions.begin(), shortFractions.end()));
    EXPECT_TRUE(std::is_sorted(longFractions.begin(), longFractions.end()));
    EXPECT_GT(shortFractions.front(), 0.0);
    EXPECT_EQ(shortFractions.back(), 0.5);
    EXPECT_GT(longFractions.front(), 0.5);
    EXPECT_EQ(longFractions.back(), 1.0);

    // The merged scan has the single pass's size and shows the selection in the film's
    // orientation: each pass was mirrored once, the result not again.
    const Gl128Model model = twinModel(twin);
    const ScanGeometry g = makeScanGeometry(600, model, scannerAreaOf(kSelection));
    const RawScan& scan = *run.scan;
    EXPECT_EQ(scan.dpi, 600);
    EXPECT_EQ(scan.width, g.pixels / g.hostDownsample);
    EXPECT_EQ(scan.height, g.frameLines / g.hostDownsample);
    const TruthMatch m =
        compareWithTruth(scan, TruthRenderer(twin, kSelection, scan.width, scan.height, 600));
    EXPECT_TRUE(matches(m)) << m.describe();
    expectReleased(twin);
}

TEST(MultiExposureJob, LogsThePassesTheChoiceTheShiftAndTheMerge) {
    VirtualScannerSource source;
    MeRun run = runMultiExposure(source, 600);
    ASSERT_TRUE(run.scan);
    const auto& log = run.log;
    EXPECT_EQ(linesStartingWith(log, "INFO GL128 multi-pass 600dpi passes=2 me=true").size(), 1u);

    // The choice as logged is what the pipeline makes of the short pass; the long exposure
    // is the clamped selection.
    const auto choice = linesStartingWith(log, "INFO ME long exposure: ");
    ASSERT_EQ(choice.size(), 1u);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(
        choice[0], parts,
        std::regex(
            R"(INFO ME long exposure: short=14000 proposed=(\d+) selected=(\d+) reason=(.+))")));
    const int selected = std::stoi(parts[2]);
    const Gl128Model model = twinModel(*source.scanner());
    EXPECT_EQ(selected, clampExposure(longExposureLimits(model, 600), selected));
    EXPECT_GT(selected, model.exposureShort);

    const auto shift = linesStartingWith(log, "INFO ME long pass shift (dx, dy)=(");
    ASSERT_EQ(shift.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        shift[0],
        std::regex(R"(INFO ME long pass shift \(dx, dy\)=\(-?\d+\.\d{3}, -?\d+\.\d{3}\))")))
        << shift[0];
    const auto merge = linesStartingWith(log, "INFO ME merge ratio=");
    ASSERT_EQ(merge.size(), 1u);
    const std::string number = R"([-+0-9.e]+)";
    const std::string triple = "\\[" + number + ", " + number + ", " + number + "\\]";
    const std::string flags = R"(\[(true|false), (true|false), (true|false)\])";
    EXPECT_TRUE(
        std::regex_match(merge[0], std::regex("INFO ME merge ratio=" + triple + " alpha=" + triple +
                                              " beta=" + triple + " fitted=" + flags)))
        << merge[0];

    // The order: choice after the short pass, shift and merge after the long one.
    auto index = [&](const std::string& line) {
        return std::find(log.begin(), log.end(), line) - log.begin();
    };
    EXPECT_LT(index(choice[0]), index(shift[0]));
    EXPECT_LT(index(shift[0]), index(merge[0]));
}

// Each pass is left as the calibration made it — ASIC shading, or the host flat-field —
// with no make-up of its own; only the merged result is made up, under its own label. The
// long pass always calibrates again, although the window is the same.
TEST(MultiExposureJob, OnlyTheMergedResultIsMadeUpAndTheLongPassRecalibrates) {
    struct Case {
        const char* name;
        bool whiteDropouts;
        const char* calibrationLine;
    };
    for (const Case& c :
         {Case{"asic shading", false, "INFO GL128 ASIC shading ready dpi=600"},
          Case{"host flat-field", true, "INFO GL128 host dark/white calib dpi=600"}}) {
        SCOPED_TRACE(c.name);
        VirtualScannerOptions options;
        options.faults.whiteDropouts = c.whiteDropouts;
        VirtualScannerSource source(options);
        // A window wide enough for the white strip's dropouts to rule out a shading table.
        MeRun run = runMultiExposure(source, 600, {}, NormArea{0.30, 0.30, 0.40, 0.40});
        ASSERT_TRUE(run.scan) << (run.error ? run.error->describe() : "no scan");
        EXPECT_EQ(linesStartingWith(run.log, c.calibrationLine).size(), 2u);
        EXPECT_EQ(linesStartingWith(run.log, "INFO asic shading exposure makeup").size(), 0u);
        EXPECT_EQ(linesStartingWith(run.log, "INFO host calib exposure makeup").size(), 0u);
        EXPECT_EQ(linesStartingWith(run.log, "INFO me deliverable exposure makeup").size(), 1u);
    }
}

// A cancel request reaches the reading at the next progress call of a pass, and the session
// looks at it again between the passes. Made during the short pass, even after its last data,
// or when the long calibration is announced, neither that calibration nor the long pass
// starts; made during the long pass, it stops there. Every time the job returns no scan and
// no error, with the scanner given back.
TEST(MultiExposureJob, CancelInEveryStageReturnsNothingWithTheScannerReleased) {
    auto status = [](const char* text) {
        return [text](const ScanEvent& e) { return e.isStatus() && e.text == text; };
    };
    struct Case {
        const char* what;
        std::function<bool(const ScanEvent&)> cancelOn;
        int passes;
        const char* lastStatus;
        int progressAfterLastStatus;
    };
    const Case cases[] = {
        {"short pass begins", status("Scanning short exposure…"), 1, "Scanning short exposure…", 1},
        {"short pass's last data",
         [](const ScanEvent& e) { return e.isProgress() && e.fraction == 0.5; }, 1,
         "Calibrating for long exposure…", 0},
        {"long calibration announced", status("Calibrating for long exposure…"), 1,
         "Calibrating for long exposure…", 0},
        {"long pass begins", status("Scanning long exposure…"), 2, "Scanning long exposure…", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualScannerSource source;
        MeRun run = runMultiExposure(source, 600, [&](ScanJob& job, const ScanEvent& e) {
            if (c.cancelOn(e)) {
                job.requestCancel();
            }
        });
        EXPECT_FALSE(run.error) << run.error->describe();
        EXPECT_FALSE(run.scan);
        VirtualScanner& twin = *source.scanner();
        EXPECT_EQ(twin.imagePassesSinceOpen(), c.passes);
        ASSERT_FALSE(run.events.statusTexts().empty());
        EXPECT_EQ(run.events.statusTexts().back(), c.lastStatus);
        // The job stopped at once: no progress beyond the event that carried the request.
        const auto& events = run.events.events;
        auto last = std::find_if(events.begin(), events.end(), [&](const ScanEvent& e) {
            return e.isStatus() && e.text == c.lastStatus;
        });
        EXPECT_EQ(
            std::count_if(last, events.end(), [](const ScanEvent& e) { return e.isProgress(); }),
            c.progressAfterLastStatus);
        // One calibration per pass started: none for a long pass that never ran.
        EXPECT_EQ(linesStartingWith(run.log, "INFO GL128 ASIC shading ready").size(),
                  static_cast<std::size_t>(c.passes));
        EXPECT_EQ(linesStartingWith(run.log, "INFO ME long pass shift").size(), 0u);
        expectReleased(twin);
    }
}

TEST(MultiExposureSession, RefusesWithoutMotorMovesBeforeAnythingElse) {
    VirtualScannerSource source;
    FilmScanner scanner(source.open());
    scanner.warmUp();
    source.scanner()->clearTransfers();
    scanner.asic().motorMovesEnabled = false;
    Gl128ScanSession session(scanner.asic(), scanner.calibrator());
    std::vector<std::string> texts;
    try {
        session.scanMultiExposure(
            600, scannerAreaOf(kSelection), {},
            [&](const std::string& t, ScanStage) { texts.push_back(t); }, nullptr);
        ADD_FAILURE() << "the scan ran";
    } catch (const ScannerError& e) {
        EXPECT_EQ(e, ScannerError::asic("Motor moves are disabled"));
    }
    EXPECT_TRUE(texts.empty());
    auto transfers = source.scanner()->transfers();
    EXPECT_TRUE(std::none_of(transfers.begin(), transfers.end(), [](const VirtualTransfer& t) {
        return t.kind != VirtualTransfer::Kind::controlIn;
    }));
    EXPECT_EQ(source.scanner()->imagePassesSinceOpen(), 0);
}

// The long pass is programmed with the exposure it is given: over the unclipped middle of
// the step wedge its samples are that many times the short pass's.
TEST(MultiExposureSession, EachPassRunsWithItsOwnExposure) {
    VirtualScannerSource source;
    FilmScanner scanner(source.open());
    scanner.warmUp();
    Gl128ScanSession session(scanner.asic(), scanner.calibrator());
    // Steps 6 to 9 of the wedge, densities 1.15 to 1.6.
    const FrameRect wedgeMiddle{0.30, 0.06, 0.44, 0.13};
    const ScanGeometry g = makeScanGeometry(600, session.model(), scannerAreaOf(wedgeMiddle));
    const SampleBlock shortPass =
        session.scanExposurePass(false, 14000, false, "short", g, {}, {}, nullptr);
    for (int exposure : {28000, 42000}) {
        SCOPED_TRACE(exposure);
        const SampleBlock longPass =
            session.scanExposurePass(true, exposure, true, "long", g, {}, {}, nullptr);
        ASSERT_EQ(longPass.samples.size(), shortPass.samples.size());
        double sumShort = 0;
        double sumLong = 0;
        for (std::size_t i = 0; i < shortPass.samples.size(); ++i) {
            sumShort += shortPass.samples[i];
            sumLong += longPass.samples[i];
        }
        EXPECT_NEAR(sumLong / sumShort, exposure / 14000.0, 0.02 * exposure / 14000.0);
        EXPECT_FALSE(session.bulkStreamActive());
        EXPECT_TRUE(source.scanner()->atHome());
    }
}

}  // namespace
}  // namespace lumivex::testing
