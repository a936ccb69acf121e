// Where the time of a multi-exposure scan goes: a whole two-pass job over the full frame at
// 2400 dpi on the virtual scanner, and the registration, warp and merge of the same two
// passes on their own.
//
// The job reports its stages through its status texts and log lines; a clock reading at
// each gives (counters of BM_MultiExposureJob_FullFrame2400, seconds):
//   job_s        opening the scanner to the returned scan
//   passes_s     start to "Aligning exposures…": warm-up, both calibrations, both passes
//                (virtual clock, so the twin's rendering and the raw assembly)
//   register_s   "Aligning exposures…" to the shift's log line
//   warp_merge_s "Merging exposures…" to the merge's log line
//   finish_s     the rest: make-up, border clamp, release
// BM_*Phase benchmarks time each pipeline step alone on the two passes the session made
// (first pass, then the long pass calibrated afresh with the exposure the session would
// choose), and report their share of job_s as measured by the job benchmark in this run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "asic/scan_geometry.h"
#include "base/log.h"
#include "pipeline/exposure/long_exposure_choice.h"
#include "pipeline/exposure/merge.h"
#include "pipeline/exposure/registration.h"
#include "pipeline/exposure/warp.h"
#include "session/film_scanner.h"
#include "session/gl128_scan_session.h"
#include "session/multi_exposure_status.h"
#include "session/pipeline_inputs.h"
#include "session/scan_job.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDpi = 2400;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

VirtualScannerOptions benchOptions() {
    VirtualScannerOptions options;
    options.recordTransfers = false;
    return options;
}

// The whole job's time from the last run of the job benchmark, for the shares.
double& lastJobSeconds() {
    static double seconds = 0;
    return seconds;
}

void BM_MultiExposureJob_FullFrame2400(benchmark::State& state) {
    double job = 0, passes = 0, registration = 0, warpMerge = 0, finish = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::optional<double> aligning, shifted, merging, merged;
        Clock::time_point start = Clock::now();
        auto mark = [&](std::optional<double>& at) {
            std::lock_guard lock(mutex);
            if (!at) {
                at = secondsSince(start);
            }
        };
        setLogHook([&](const std::string& line) {
            if (line.rfind("INFO ME long pass shift", 0) == 0) {
                mark(shifted);
            } else if (line.rfind("INFO ME merge ratio", 0) == 0) {
                mark(merged);
            }
        });
        VirtualScannerSource source(benchOptions());
        ScanJob jobRunner([] {});
        start = Clock::now();
        std::optional<RawScan> scan =
            jobRunner.run(source, kDpi, std::nullopt, true, [&](const ScanEvent& e) {
                if (e.isStatus() && e.text == kStatusMeAligning) {
                    mark(aligning);
                } else if (e.isStatus() && e.text == kStatusMeMerging) {
                    mark(merging);
                }
            });
        const double total = secondsSince(start);
        setLogHook({});
        if (!scan || !aligning || !shifted || !merging || !merged) {
            state.SkipWithError("the job did not run through");
            return;
        }
        benchmark::DoNotOptimize(scan->rgb.data());
        job = total;
        passes = *aligning;
        registration = *shifted - *aligning;
        warpMerge = *merged - *merging;
        finish = total - *merged;
    }
    lastJobSeconds() = job;
    state.counters["job_s"] = job;
    state.counters["passes_s"] = passes;
    state.counters["register_s"] = registration;
    state.counters["warp_merge_s"] = warpMerge;
    state.counters["finish_s"] = finish;
    state.counters["register_share"] = registration / job;
    state.counters["warp_merge_share"] = warpMerge / job;
}

// The two passes of a full-frame job, made once for all phase benchmarks.
struct PassPair {
    SampleBlock shortPass;
    SampleBlock longPass;
    double ratio = 1;
};

const PassPair& passPair() {
    static const PassPair pair = [] {
        VirtualScannerSource source(benchOptions());
        FilmScanner scanner(source.open());
        scanner.warmUp();
        Gl128ScanSession session(scanner.asic(), scanner.calibrator());
        const ScanGeometry g = makeScanGeometry(kDpi, session.model(), std::nullopt);
        const int shortExposure = session.model().exposureShort;
        PassPair p;
        p.shortPass = session.scanExposurePass(false, shortExposure, false, kStatusMeScanningShort,
                                               g, {}, {}, nullptr);
        const LongExposureChoice choice = chooseLongExposure(
            p.shortPass, longExposureLimits(session.model(), kDpi), shortExposure);
        const int longExposure =
            clampExposure(longExposureLimits(session.model(), kDpi), choice.selected);
        p.longPass = session.scanExposurePass(true, longExposure, true, kStatusMeScanningLong, g,
                                              {}, {}, nullptr);
        p.ratio = static_cast<double>(longExposure) / shortExposure;
        return p;
    }();
    return pair;
}

void reportShare(benchmark::State& state, double seconds) {
    state.counters["phase_s"] = seconds;
    if (lastJobSeconds() > 0) {
        state.counters["share_of_job"] = seconds / lastJobSeconds();
    }
}

void BM_RegistrationPhase_FullFrame2400(benchmark::State& state) {
    const PassPair& p = passPair();
    double seconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        Alignment a = registerExposures(p.shortPass, p.longPass, p.ratio);
        seconds = secondsSince(start);
        benchmark::DoNotOptimize(a.dx);
    }
    reportShare(state, seconds);
}

void BM_WarpPhase_FullFrame2400(benchmark::State& state) {
    const PassPair& p = passPair();
    const Alignment alignment = registerExposures(p.shortPass, p.longPass, p.ratio);
    double seconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        WarpResult w = warpLongExposure(p.longPass, alignment, kLongExposureSaturation);
        seconds = secondsSince(start);
        benchmark::DoNotOptimize(w.block.samples.data());
    }
    reportShare(state, seconds);
}

void BM_MergePhase_FullFrame2400(benchmark::State& state) {
    const PassPair& p = passPair();
    const WarpResult warped = warpLongExposure(
        p.longPass, registerExposures(p.shortPass, p.longPass, p.ratio), kLongExposureSaturation);
    double seconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        MergeResult m = mergeExposures(p.shortPass, warped.block, warped.noiseFactors, p.ratio);
        seconds = secondsSince(start);
        benchmark::DoNotOptimize(m.block.samples.data());
    }
    reportShare(state, seconds);
}

BENCHMARK(BM_MultiExposureJob_FullFrame2400)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_RegistrationPhase_FullFrame2400)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_WarpPhase_FullFrame2400)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MergePhase_FullFrame2400)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace lumivex
