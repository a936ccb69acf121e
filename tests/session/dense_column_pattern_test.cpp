// Column streaks in dense film. Every photosite of the sensor has a dark offset and a
// response of its own; the calibration's dark and white references must take both out.
// Whatever is left shows in flat dense film, where the signal is smallest: as a column
// pattern, the same in every pass, so that vertical streaks appear once the levels are
// stretched, and a two-exposure registration is pulled towards no movement by a pattern
// both passes share.
//
// Measured in the flat dense steps of the wedge (steps 14 to 20, inset from their edges)
// of the short and the long pass of a two-exposure scan: per step the rms over columns of
// each column's mean about the step's mean, in 16-bit levels of the pass, and how the two
// passes' patterns correlate. What remains after a sound calibration: the temporal noise
// of the column means (0.2 to 0.8 levels), the rounding of the references and of the
// samples (about 0.5 levels after the shading gain) and the noise of the 128-line
// references; the photosites' dark offsets left in would add 4 to 7 levels, identical in
// both passes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "asic/scan_geometry.h"
#include "exposure_quality.h"
#include "pipeline/exposure/long_exposure_choice.h"
#include "session/film_scanner.h"
#include "session/gl128_scan_session.h"
#include "session/pipeline_inputs.h"

namespace lumivex::testing {
namespace {

constexpr FrameRect kDenseEnd{0.70, 0, 0.97, 0.2};

struct StepPattern {
    int step = 0;                   // wedge step
    double rms = 0;                 // mean over the channels, levels
    std::vector<double> deviation;  // per channel and column, about the step's mean
};

std::vector<StepPattern> denseStepPatterns(const SampleBlock& b, int dpi) {
    const FrameGrid grid{kDenseEnd, b.width, b.height, dpi};
    const FrameRect wedge = VirtualFilm::wedgeArea();
    const double stepWidth = (wedge.x2 - wedge.x1) / VirtualFilm::kWedgeSteps;
    std::vector<StepPattern> steps;
    for (int k = 14; k < VirtualFilm::kWedgeSteps; ++k) {
        const double x1 = wedge.x1 + stepWidth * k;
        const PixelBox box = boxOf(grid, x1, wedge.y1, x1 + stepWidth, wedge.y2, 4);
        if (!box.usable()) {
            continue;
        }
        StepPattern step;
        step.step = k;
        for (int c = 0; c < 3; ++c) {
            std::vector<double> means;
            for (int x = box.x1; x < box.x2; ++x) {
                double sum = 0;
                for (int y = box.y1; y < box.y2; ++y) {
                    sum += b.samples[(static_cast<std::size_t>(y) * b.width + x) * 3 + c];
                }
                means.push_back(sum / (box.y2 - box.y1));
            }
            double mean = 0;
            for (double m : means) {
                mean += m;
            }
            mean /= static_cast<double>(means.size());
            double squares = 0;
            for (double m : means) {
                squares += (m - mean) * (m - mean);
                step.deviation.push_back(m - mean);
            }
            step.rms += std::sqrt(squares / static_cast<double>(means.size())) / 3;
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    double aa = 0, bb = 0, ab = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        aa += a[i] * a[i];
        bb += b[i] * b[i];
        ab += a[i] * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

std::string dpiName(const ::testing::TestParamInfo<int>& param) {
    return "Dpi" + std::to_string(param.param);
}

class DenseColumnPattern : public ::testing::TestWithParam<int> {};

TEST_P(DenseColumnPattern, CalibrationLeavesNoStreaksInFlatDenseSteps) {
    const int dpi = GetParam();
    VirtualScannerSource source{VirtualScannerOptions{}};
    FilmScanner scanner(source.open());
    scanner.warmUp();
    Gl128ScanSession session(scanner.asic(), scanner.calibrator());
    const ScanGeometry g = makeScanGeometry(dpi, session.model(), scannerAreaOf(kDenseEnd));
    const int shortExposure = session.model().exposureShort;
    // Six times the short exposure, as far as the resolution allows.
    const int longExposure =
        clampExposure(longExposureLimits(session.model(), dpi), 6 * shortExposure);
    const SampleBlock shortPass =
        session.scanExposurePass(false, shortExposure, false, "short", g, {}, {}, nullptr);
    const SampleBlock longPass =
        session.scanExposurePass(true, longExposure, true, "long", g, {}, {}, nullptr);

    const auto shortSteps = denseStepPatterns(shortPass, dpi);
    const auto longSteps = denseStepPatterns(longPass, dpi);
    ASSERT_GE(shortSteps.size(), 4u);
    ASSERT_EQ(shortSteps.size(), longSteps.size());
    for (std::size_t k = 0; k < shortSteps.size(); ++k) {
        SCOPED_TRACE("dense step " + std::to_string(shortSteps[k].step));
        EXPECT_LT(shortSteps[k].rms, 1.5);
        EXPECT_LT(longSteps[k].rms, 1.5);
        // Noise and rounding differ from pass to pass; a fixed pattern does not.
        EXPECT_LT(std::fabs(correlation(shortSteps[k].deviation, longSteps[k].deviation)), 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBinning, DenseColumnPattern, ::testing::Values(1200, 2400, 7200),
                         dpiName);

}  // namespace
}  // namespace lumivex::testing
