// Peak memory of a whole scan job on the virtual scanner, from opening the scanner to the
// finished RawScan of a full 7200-dpi frame — calibration, the image pass (about 900 MB of
// raw bytes) assembled while it arrives, the host corrections and the mirroring; with the
// argument 1 the two-exposure scan (two passes, registration, warp and merge).
//
// Reported per run:
//   raw_MB          the raw pass as the ASIC delivers it (opticalLineCount x lineBytes)
//   scan_MB         the finished RawScan
//   baseline_MB     resident set before the job (the twin and the program itself)
//   peak_MB         VmHWM during the job
//   peak_x_raw      (peak - baseline) / raw: what the job itself added at its peak.
//   budget_x_raw    its budget: 0.75 for the single pass (the finished block alone is 0.5),
//                   2.0 for the two-exposure scan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>

#include "asic/gl128_model.h"
#include "asic/scan_geometry.h"
#include "process_memory.h"
#include "session/scan_job.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex {
namespace {

using bench::resetPeakResident;
using bench::statusBytes;

void BM_ScanJob_FullFrame7200(benchmark::State& state) {
    VirtualScannerOptions options;
    options.recordTransfers = false;
    const ScanGeometry g = makeScanGeometry(
        7200, adjustedForSerial(makeOpticFilm8100V2(), options.serialNumber), std::nullopt);
    const double raw = static_cast<double>(g.opticalLineCount) * g.lineBytes;
    double baseline = 0;
    double peak = 0;
    double scanBytes = 0;
    const bool multiExposure = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        VirtualScannerSource source(options);
        // The job's log goes nowhere: no file, no hook.
        ScanJob job([] {});
        baseline = static_cast<double>(statusBytes("VmRSS"));
        resetPeakResident();
        state.ResumeTiming();

        std::optional<RawScan> scan = job.run(source, 7200, std::nullopt, multiExposure, {});

        state.PauseTiming();
        peak = static_cast<double>(statusBytes("VmHWM"));
        if (!scan) {
            state.SkipWithError("the job returned no scan");
            break;
        }
        scanBytes = static_cast<double>(scan->rgb.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(scan->rgb.data());
        scan.reset();
        state.ResumeTiming();
    }
    state.counters["raw_MB"] = raw / 1e6;
    state.counters["scan_MB"] = scanBytes / 1e6;
    state.counters["baseline_MB"] = baseline / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["peak_x_raw"] = (peak - baseline) / raw;
    state.counters["budget_x_raw"] = multiExposure ? 2.0 : 0.75;
}
BENCHMARK(BM_ScanJob_FullFrame7200)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace lumivex
