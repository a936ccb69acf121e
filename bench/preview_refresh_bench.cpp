// The preview refresh a slider drag causes: a brightness or contrast change re-renders the
// 300-dpi overview (levels from the selection when automatic, tone curve, orientation, 8-bit
// picture). It has to fit in one display frame, 16 ms, for the preview to follow the slider.
// The overview is a real one, taken once from the virtual scanner.
#include <benchmark/benchmark.h>

#include <optional>
#include <stdexcept>

#include "app/scan_flows.h"
#include "base/log.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex {
namespace {

class QuietObserver final : public FlowObserver {
  public:
    void jobEvent(const ScanEvent&) override {}
    void scannerReleased() override {}
    void processing(const std::string&) override {}
};

const GrayImage& overview() {
    static const GrayImage image = [] {
        setLogHook([](const std::string&) {});
        VirtualScannerOptions options;
        options.recordTransfers = false;
        VirtualScannerSource source(options);
        ScanJob job([] {});
        QuietObserver observer;
        auto gray = runOverviewFlow(source, job, observer);
        setLogHook({});
        if (!gray) {
            throw std::runtime_error("the overview was cancelled");
        }
        return *gray;
    }();
    return image;
}

// One refresh per iteration, each with another slider value, as a drag delivers them.
void refresh(benchmark::State& state, bool autoLevels, bool contrast, int rotation) {
    const GrayImage& picture = overview();
    ScanSettings settings;
    settings.autoLevels = autoLevels;
    settings.orientation.rotation = rotation;
    const NormRect crop{0.1, 0.1, 0.9, 0.9};
    const std::optional<Levels> frozen =
        autoLevels ? std::nullopt : std::optional<Levels>(Levels{1500, 52000});
    int step = 0;
    for (auto _ : state) {
        const double value = -0.5 + (step++ % 100) / 100.0;
        (contrast ? settings.adjustments.contrast : settings.adjustments.brightness) = value;
        PreviewRender render = renderOverviewPreview(picture, crop, frozen, settings);
        benchmark::DoNotOptimize(render.bitmap);
    }
    state.counters["width"] = picture.width;
    state.counters["height"] = picture.height;
}

void BM_PreviewRefresh_Brightness_AutoLevels(benchmark::State& state) {
    refresh(state, true, false, 0);
}
void BM_PreviewRefresh_Contrast_AutoLevels(benchmark::State& state) {
    refresh(state, true, true, 0);
}
void BM_PreviewRefresh_Brightness_FrozenLevels_Rotated90(benchmark::State& state) {
    refresh(state, false, false, 90);
}

BENCHMARK(BM_PreviewRefresh_Brightness_AutoLevels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewRefresh_Contrast_AutoLevels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewRefresh_Brightness_FrozenLevels_Rotated90)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumivex
