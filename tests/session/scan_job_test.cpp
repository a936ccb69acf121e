// The scan job on the virtual scanner: its status texts, cancellation at every stage,
// the refusal of a carriage away from home, and the release of the scanner on every way
// out — lamp off, carriage home, interface released, and a device reset after a drain.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asic/gl128_model.h"
#include "asic/scan_geometry.h"
#include "base/scanner_error.h"
#include "pipeline/host_corrections.h"
#include "session/film_scanner.h"
#include "session/scan_job.h"
#include "support/log_capture.h"
#include "virtual/virtual_scanner_source.h"
#include "virtual/virtual_transport.h"
#include "virtual_job.h"

namespace lumivex::testing {
namespace {

using Kind = ScannerError::Kind;

const std::vector<std::string> kSinglePassTexts = {"Opening scanner…", "Warming up…",
                                                   "Calibrating…", "Scanning…"};

// A small window: the job runs in a fraction of a second of real time.
const NormArea kSmallArea{0.30, 0.30, 0.40, 0.40};

struct JobRun {
    std::optional<RawScan> scan;
    std::optional<ScannerError> error;
    EventRecorder events;
    std::vector<std::string> log;
};

class ScanJobTest : public ::testing::Test {
  protected:
    // Runs one job; `onEvent` may act on the job (cancel) from inside the event handler.
    JobRun runJob(VirtualScannerSource& source, int dpi, const std::optional<NormArea>& area,
                  bool multiExposure = false,
                  std::function<void(ScanJob&, const ScanEvent&)> onEvent = {},
                  LastRowCorrection last = LastRowCorrection::applied) {
        LogCapture capture;
        JobRun run;
        auto job = makeTestJob();
        if (onEvent) {
            run.events.onEach = [&](const ScanEvent& e) { onEvent(*job, e); };
        }
        try {
            run.scan = job->run(source, dpi, area, multiExposure, run.events.handler(), last);
        } catch (const ScannerError& e) {
            run.error = e;
        }
        run.log = capture.lines();
        return run;
    }

    static std::size_t passBytes(const VirtualScanner& twin, int dpi,
                                 const std::optional<NormArea>& area) {
        ScanGeometry g = makeScanGeometry(
            dpi, adjustedForSerial(makeOpticFilm8100V2(), twin.options().serialNumber), area);
        return static_cast<std::size_t>(g.opticalLineCount) * static_cast<std::size_t>(g.lineBytes);
    }

    static int countLines(const std::vector<std::string>& log, const std::string& text) {
        return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    static void expectReleased(VirtualScanner& twin) {
        EXPECT_FALSE(twin.lampOn()) << "lamp left on";
        EXPECT_TRUE(twin.atHome()) << "carriage not at home";
        EXPECT_FALSE(twin.motorRunning()) << "motor still running";
        EXPECT_FALSE(twin.interfaceClaimed()) << "interface still claimed";
    }

    // The log says the scanner was left safe: each release step once, in order.
    static void expectReleaseLogged(const std::vector<std::string>& log, bool parked = true) {
        std::vector<std::string> steps;
        for (const auto& line : log) {
            if (line.find(" release: ") != std::string::npos) {
                steps.push_back(line);
            }
        }
        const std::vector<std::string> expected = {
            "INFO release: lamp off",
            parked ? "INFO release: carriage parked"
                   : "ERROR release: parking failed; the carriage may be away from home",
            "INFO release: USB interface released"};
        const std::vector<std::string> untouched = {
            "INFO release: nothing was switched on; lamp and carriage untouched",
            "INFO release: USB interface released"};
        if (!steps.empty() && steps.front() == untouched.front()) {
            EXPECT_EQ(steps, untouched);  // failed before the warm-up wrote anything
        } else if (parked) {
            EXPECT_EQ(steps, expected);
        } else {
            // An unplugged scanner cannot switch its lamp off either.
            EXPECT_EQ(std::vector<std::string>(steps.end() - std::min<std::size_t>(steps.size(), 2),
                                               steps.end()),
                      std::vector<std::string>(expected.begin() + 1, expected.end()));
        }
    }

    static bool anyTransfer(const VirtualScanner& twin, VirtualTransfer::Kind kind) {
        auto all = twin.transfers();
        return std::any_of(all.begin(), all.end(),
                           [&](const VirtualTransfer& t) { return t.kind == kind; });
    }
};

TEST_F(ScanJobTest, SinglePassEmitsItsStatusTextsInOrderAndProgressToTheEnd) {
    VirtualScannerSource source;
    JobRun run = runJob(source, 600, kSmallArea);
    ASSERT_TRUE(run.scan) << (run.error ? run.error->describe() : "no scan");
    EXPECT_EQ(run.scan->dpi, 600);
    expectReleaseLogged(run.log);
    EXPECT_EQ(run.events.statusTexts(), kSinglePassTexts);
    EXPECT_EQ(run.events.statusStages(),
              (std::vector<ScanStage>{ScanStage::opening, ScanStage::warmingUp,
                                      ScanStage::calibrating, ScanStage::readingImage}));

    // "Scanning…" comes with the first progress event, after calibration has finished.
    const auto& events = run.events.events;
    auto firstProgress = std::find_if(events.begin(), events.end(),
                                      [](const ScanEvent& e) { return e.isProgress(); });
    ASSERT_NE(firstProgress, events.end());
    ASSERT_NE(firstProgress, events.begin());
    EXPECT_EQ(*(firstProgress - 1), ScanEvent::status("Scanning…", ScanStage::readingImage));
    EXPECT_TRUE(
        std::none_of(firstProgress, events.end(), [](const ScanEvent& e) { return e.isStatus(); }));

    const auto fractions = run.events.fractions();
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_GT(fractions.front(), 0.0);
    EXPECT_EQ(fractions.back(), 1.0);
    expectReleased(*source.scanner());
    EXPECT_EQ(source.scanner()->resetCount(), 0);
}

// A job may hand its scan over with the last row correction still to apply (the file
// encoder applies it strip by strip). Applied afterwards it gives the samples of the job
// that applied it, and the job logs the same make-up and clamp lines either way: after
// the ASIC's shading, after the host flat-field (which a white strip with dropouts makes
// the calibration fall back to), and for the two-pass scan, which always applies it.
TEST_F(ScanJobTest, LastRowCorrectionLeftPendingGivesTheSameScan) {
    struct Case {
        const char* name;
        bool whiteDropouts;
        bool multiExposure;
    };
    const Case cases[] = {
        {"asic shading", false, false},
        {"host flat-field", true, false},
        {"two exposures", false, true},
    };
    auto corrections = [](const std::vector<std::string>& log) {
        std::vector<std::string> lines;
        for (const auto& line : log) {
            if (line.find("makeup gain=") != std::string::npos ||
                line.find("border highlight clamp") != std::string::npos ||
                line.find("host calib") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobRun runs[2];
        for (LastRowCorrection last : {LastRowCorrection::applied, LastRowCorrection::pending}) {
            VirtualScannerOptions options;
            options.noise = false;
            options.fixedPatternNoise = false;
            options.faults.whiteDropouts = c.whiteDropouts;
            VirtualScannerSource source(options);
            runs[static_cast<int>(last)] =
                runJob(source, 600, kSmallArea, c.multiExposure, {}, last);
        }
        const JobRun& applied = runs[static_cast<int>(LastRowCorrection::applied)];
        const JobRun& pending = runs[static_cast<int>(LastRowCorrection::pending)];
        ASSERT_TRUE(applied.scan && pending.scan);
        EXPECT_TRUE(applied.scan->pending.none());
        // The sensor's rows run right to left, so a single pass always leaves the mirroring.
        EXPECT_EQ(pending.scan->pending.none(), c.multiExposure);
        const std::vector<std::string> logged = corrections(applied.log);
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.front().find("host calib") != std::string::npos, c.whiteDropouts)
            << logged.front();
        EXPECT_EQ(corrections(pending.log), logged);

        RawScan scan = *pending.scan;
        SampleBlock block = applyRowCorrection(
            SampleBlock(scan.width, scan.height, std::move(scan.rgb)), scan.pending);
        EXPECT_EQ(block.width, applied.scan->width);
        EXPECT_EQ(block.height, applied.scan->height);
        EXPECT_TRUE(block.samples == applied.scan->rgb);
    }
}

TEST_F(ScanJobTest, TwoConsecutiveJobsEachOpenBootAndCalibrate) {
    VirtualScannerSource source;
    JobRun first = runJob(source, 600, kSmallArea);
    JobRun second = runJob(source, 600, kSmallArea);
    ASSERT_TRUE(first.scan && second.scan);
    EXPECT_EQ(source.scanner()->openCount(), 2);
    for (const JobRun* run : {&first, &second}) {
        EXPECT_EQ(countLines(run->log, "INFO GL128 initialised"), 1);
        EXPECT_EQ(countLines(run->log, "INFO GL128 running stationary AFE search (attempt 1)"), 1);
        EXPECT_GE(countLines(run->log, "INFO GL128 uploaded shading table"), 1);
    }
    expectReleased(*source.scanner());
}

TEST_F(ScanJobTest, CancelDuringTheImagePassReturnsNoneAfterParking) {
    VirtualScannerSource source;
    const std::optional<NormArea> fullFrame;
    bool asked = false;
    JobRun run = runJob(source, 600, fullFrame, false, [&](ScanJob& job, const ScanEvent& e) {
        if (e.isProgress() && !asked) {
            asked = true;
            job.requestCancel();
        }
    });
    EXPECT_FALSE(run.error) << run.error->describe();
    EXPECT_FALSE(run.scan);
    // The request is copied into the flag on the next progress call, and the reading stops
    // before the request after that: two progress events, most of the pass never read.
    EXPECT_EQ(run.events.fractions().size(), 2u);
    VirtualScanner& twin = *source.scanner();
    EXPECT_LT(twin.imageBytesSinceOpen(), passBytes(twin, 600, fullFrame) / 2);
    EXPECT_EQ(countLines(run.log, "INFO GL128 parked at home after the scan"), 1);
    expectReleased(twin);
    // Cancellation is only honoured between requests, so no request is left half read and
    // nothing needs draining.
    EXPECT_FALSE(anyTransfer(twin, VirtualTransfer::Kind::drain));
    EXPECT_EQ(twin.resetCount(), 0);
}

TEST_F(ScanJobTest, CancelAfterTheLastProgressCallStillReturnsNone) {
    VirtualScannerSource source;
    JobRun run = runJob(source, 600, kSmallArea, false, [](ScanJob& job, const ScanEvent& e) {
        if (e.isProgress() && e.fraction == 1.0) {
            job.requestCancel();
        }
    });
    EXPECT_FALSE(run.error);
    EXPECT_FALSE(run.scan);
    VirtualScanner& twin = *source.scanner();
    EXPECT_EQ(twin.imageBytesSinceOpen(), passBytes(twin, 600, kSmallArea));
    expectReleased(twin);
    expectReleaseLogged(run.log);
}

// The controller cancels from its own thread while the job calibrates; the calibration
// finishes and the first progress call of the image pass stops the job.
TEST_F(ScanJobTest, CancelFromAnotherThreadDuringCalibrationStopsAtTheFirstProgressCall) {
    VirtualScannerSource source;
    LogCapture capture;
    auto job = makeTestJob();
    std::mutex mutex;
    std::condition_variable changed;
    bool calibrating = false;
    bool cancelled = false;
    EventRecorder events;
    events.onEach = [&](const ScanEvent& e) {
        if (e.isStatus() && e.text == "Calibrating…") {
            std::unique_lock lock(mutex);
            calibrating = true;
            changed.notify_all();
            changed.wait(lock, [&] { return cancelled; });
        }
    };
    std::optional<RawScan> scan;
    std::optional<ScannerError> error;
    std::thread worker([&] {
        try {
            scan = job->run(source, 600, kSmallArea, false, events.handler());
        } catch (const ScannerError& e) {
            error = e;
        }
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return calibrating; });
        job->requestCancel();
        cancelled = true;
        changed.notify_all();
    }
    worker.join();

    EXPECT_FALSE(error);
    EXPECT_FALSE(scan);
    EXPECT_TRUE(job->cancelRequested());
    EXPECT_TRUE(job->cancelFlag().isSet());
    EXPECT_EQ(events.statusTexts(), kSinglePassTexts);
    EXPECT_EQ(events.fractions().size(), 1u);
    EXPECT_TRUE(capture.contains("INFO GL128 ASIC shading ready"));
    expectReleased(*source.scanner());
}

TEST_F(ScanJobTest, CancelBeforeWarmUpOrCalibrationEndsThereWithoutAnError) {
    struct Case {
        const char* cancelAt;
        std::vector<std::string> texts;
        bool registersWritten;
    };
    const std::vector<Case> cases = {
        {"Opening scanner…", {"Opening scanner…"}, false},
        {"Warming up…", {"Opening scanner…", "Warming up…"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cancelAt);
        VirtualScannerSource source;
        JobRun run = runJob(source, 600, kSmallArea, false, [&](ScanJob& job, const ScanEvent& e) {
            if (e.isStatus() && e.text == c.cancelAt) {
                job.requestCancel();
            }
        });
        EXPECT_FALSE(run.error);
        EXPECT_FALSE(run.scan);
        EXPECT_EQ(run.events.statusTexts(), c.texts);
        VirtualScanner& twin = *source.scanner();
        EXPECT_EQ(twin.imagePassesSinceOpen(), 0);
        EXPECT_EQ(anyTransfer(twin, VirtualTransfer::Kind::controlOut), c.registersWritten);
        expectReleased(twin);
    }
}

TEST_F(ScanJobTest, CarriageAwayFromHomeIsRefusedBeforeAnyRegisterIsWritten) {
    VirtualScannerOptions options;
    options.faults.carriageAwayFromHome = true;
    VirtualScannerSource source(options);
    JobRun run = runJob(source, 600, kSmallArea);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(*run.error,
              ScannerError::asic("The scanner's carriage is not in its home position, and this "
                                 "scanner cannot be sent home by software. Switch the scanner off "
                                 "and on again, then scan."));
    EXPECT_EQ(run.events.statusTexts(), std::vector<std::string>{"Opening scanner…"});
    VirtualScanner& twin = *source.scanner();
    EXPECT_FALSE(anyTransfer(twin, VirtualTransfer::Kind::controlOut));
    EXPECT_FALSE(anyTransfer(twin, VirtualTransfer::Kind::bulkWrite));
    EXPECT_FALSE(twin.lampOn());
    EXPECT_FALSE(twin.interfaceClaimed());
}

// Every failure after the scanner was opened gives the scanner back. A failure in the
// middle of a bulk request leaves the stream open: it is drained and the device reset.
TEST_F(ScanJobTest, EveryFailureReleasesTheScanner) {
    struct Case {
        const char* name;
        VirtualFaults faults;
        int dpi;
        std::optional<NormArea> area;
        Kind kind;
        std::string messageStart;
        bool drained;
    };
    VirtualFaults stuck;
    stuck.stuckMotor = true;
    VirtualFaults noData;
    noData.noDataAfterStart = FaultScope::imagePasses;
    VirtualFaults emptyReads;
    emptyReads.emptyBulkReads = BulkReadFault{FaultRepeat::always, FaultScope::imagePasses};
    VirtualFaults noStripData;
    noStripData.noDataAfterStart = FaultScope::strips;
    VirtualFaults badLink;
    badLink.badLinkStatus = 0x00;
    const std::vector<Case> cases = {
        {"stuck motor", stuck, 600, kSmallArea, Kind::stuck,
         "The scanner reports its motor running", false},
        {"no image data", noData, 600, kSmallArea, Kind::scan, "No scan data within 30s", false},
        {"empty bulk reads", emptyReads, 600, kSmallArea, Kind::usb,
         "The scanner stopped sending image data. Switch the scanner off and on again", true},
        {"calibration strips without data", noStripData, 600, kSmallArea, Kind::scan,
         "AFE strip: no stationary data ready", false},
        {"bad link status", badLink, 600, kSmallArea, Kind::asic,
         "GL128 status read failed: ", false},
        {"unsupported resolution",
         {},
         1000,
         kSmallArea,
         Kind::scan,
         "Unsupported resolution 1000",
         false},
        {"empty area",
         {},
         600,
         NormArea{0.5, 0.5, 0.5, 0.6},
         Kind::scan,
         "Invalid scan area",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualScannerOptions options;
        options.faults = c.faults;
        VirtualScannerSource source(options);
        JobRun run = runJob(source, c.dpi, c.area);
        ASSERT_TRUE(run.error);
        EXPECT_EQ(run.error->kind(), c.kind) << run.error->describe();
        EXPECT_EQ(run.error->message().rfind(c.messageStart, 0), 0u) << run.error->describe();
        EXPECT_FALSE(run.scan);
        VirtualScanner& twin = *source.scanner();
        expectReleased(twin);
        EXPECT_EQ(anyTransfer(twin, VirtualTransfer::Kind::drain), c.drained);
        EXPECT_EQ(twin.resetCount(), c.drained ? 1 : 0);
        EXPECT_EQ(countLines(run.log, "ERROR scan job failed: " + run.error->describe()), 1);
        expectReleaseLogged(run.log);
    }
}

// Unplugged in the middle of the pass: nothing can be switched off any more, but the job
// still gives the interface back (with the reset the drain asked for) and reports the
// transport's error.
TEST_F(ScanJobTest, UnplugMidPassReportsTheUsbErrorAndGivesTheInterfaceBack) {
    VirtualScannerOptions options;
    options.faults.unplugAfterImageBytes = 100000;
    VirtualScannerSource source(options);
    JobRun run = runJob(source, 600, std::nullopt);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->kind(), Kind::usb);
    VirtualScanner& twin = *source.scanner();
    EXPECT_TRUE(twin.unplugged());
    EXPECT_FALSE(twin.interfaceClaimed());
    EXPECT_EQ(twin.resetCount(), 1);
    expectReleaseLogged(run.log, false);
}

TEST_F(ScanJobTest, OpeningFailurePropagatesUnchangedAndTouchesNothing) {
    VirtualScannerSource source;
    // Another program holds the scanner.
    VirtualTransport holder(source.scanner());
    std::optional<ScannerError> expected;
    try {
        VirtualTransport second(source.scanner());
    } catch (const ScannerError& e) {
        expected = e;
    }
    ASSERT_TRUE(expected);
    JobRun run = runJob(source, 600, kSmallArea);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(*run.error, *expected);
    EXPECT_EQ(run.events.statusTexts(), std::vector<std::string>{"Opening scanner…"});
    // The other program's claim is left alone.
    EXPECT_TRUE(source.scanner()->interfaceClaimed());
    EXPECT_TRUE(source.scanner()->transfers().empty());
}

}  // namespace
}  // namespace lumivex::testing
