// The host flat-field below the ASIC's lowest resolution. At 150 and 300 dpi the pass is
// read at 600 dpi and the host averages 4 x 4 or 2 x 2 pixels into one; the references must
// be reduced the same way, so that a reduced scan shows what the 600-dpi scan of the same
// selection shows, reduced. A white strip with dropouts makes the calibration fall back to
// host references and leaves a mark where the dropouts are, which shows where each column's
// references came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "session/scan_job.h"
#include "support/log_capture.h"
#include "virtual/virtual_scanner_source.h"
#include "virtual_job.h"

namespace lumivex::testing {
namespace {

RawScan quietScanWithWhiteDropouts(int dpi) {
    VirtualScannerOptions options;
    options.noise = false;
    options.fixedPatternNoise = false;
    options.faults.whiteDropouts = true;
    VirtualScannerSource source(options);
    LogCapture capture;
    auto job = makeTestJob();
    EventRecorder events;
    std::optional<RawScan> scan = job->run(
        source, dpi, scannerAreaOf(FrameRect{0.3, 0.3, 0.4, 0.5}), false, events.handler());
    EXPECT_TRUE(scan);
    return scan.value_or(RawScan{});
}

uint16_t sample(const RawScan& s, int x, int y, int c) {
    return s.rgb[(static_cast<std::size_t>(y) * s.width + x) * 3 + c];
}

// The host averages columns before the rows are mirrored, so the columns left over at the
// sensor's end of a row (the left of the finished, mirrored scan) are the ones it dropped.
RawScan reduced(const RawScan& scan, int factor) {
    RawScan out{scan.width / factor, scan.height / factor, scan.dpi / factor, {}};
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    const int skipped = scan.width % factor;
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < factor; ++dy) {
                    for (int dx = 0; dx < factor; ++dx) {
                        sum += sample(scan, skipped + x * factor + dx, y * factor + dy, c);
                    }
                }
                out.rgb[(static_cast<std::size_t>(y) * out.width + x) * 3 + c] =
                    static_cast<uint16_t>((sum + factor * factor / 2) / (factor * factor));
            }
        }
    }
    return out;
}

// Columns of the 600-dpi scan whose green mean lies more than 3 % below the median of the
// columns: the dropouts' mark (the scan's edge columns carry the holder's glare and are
// brighter, not darker).
std::vector<int> markColumns(const RawScan& scan) {
    std::vector<double> mean(scan.width, 0);
    for (int y = 0; y < scan.height; ++y) {
        for (int x = 0; x < scan.width; ++x) {
            mean[x] += sample(scan, x, y, 1) / static_cast<double>(scan.height);
        }
    }
    std::vector<double> sorted = mean;
    std::nth_element(sorted.begin(), sorted.begin() + scan.width / 2, sorted.end());
    const double median = sorted[scan.width / 2];
    std::vector<int> marks;
    for (int x = 0; x < scan.width; ++x) {
        if (mean[x] < 0.97 * median) {
            marks.push_back(x);
        }
    }
    return marks;
}

TEST(HostFlatField, ReducedScansShowWhatThe600DpiScanShows) {
    const RawScan full = quietScanWithWhiteDropouts(600);
    const std::vector<int> marks = markColumns(full);
    ASSERT_FALSE(marks.empty()) << "the white dropouts left no mark at 600 dpi";

    for (int dpi : {300, 150}) {
        SCOPED_TRACE(dpi);
        const int factor = 600 / dpi;
        const RawScan scan = quietScanWithWhiteDropouts(dpi);
        const RawScan want = reduced(full, factor);
        ASSERT_EQ(scan.width, want.width);
        ASSERT_EQ(scan.height, want.height);

        // A reduced column that mixes dropout pixels with good ones cannot match: at 600 dpi
        // the dropout columns keep their raw levels, while the reduced column is stretched
        // with the good pixels' references. Every other column must agree within 0.2 %; a
        // column corrected with another sensor pixel's references is off by up to 1.3 %
        // across this selection, and the dropouts' mark moved off its place by 7 %.
        const int skipped = full.width % factor;
        std::vector<int> marked(scan.width, 0);
        for (int m : marks) {
            if (m >= skipped && (m - skipped) / factor < scan.width) {
                ++marked[(m - skipped) / factor];
            }
        }
        int compared = 0;
        for (int x = 0; x < scan.width; ++x) {
            if (marked[x] > 0 && marked[x] < factor) {
                continue;
            }
            ++compared;
            for (int y = 0; y < scan.height; ++y) {
                for (int c = 0; c < 3; ++c) {
                    const double got = sample(scan, x, y, c);
                    const double expected = sample(want, x, y, c);
                    ASSERT_NEAR(got, expected, 0.002 * expected + 2)
                        << "column " << x << " row " << y << " channel " << c;
                }
            }
        }
        EXPECT_GE(compared, scan.width - 1);
    }
}

}  // namespace
}  // namespace lumivex::testing
