// Vertical sharpness of the grey picture, measured on the virtual film's resolution target.
//
// The bars along the travel have edges across it, so a column average of the grey
// (R + G + B) / 3 over them is a one-dimensional profile of the target along the travel,
// free of noise. For each line group the sensor resolves, the amplitude of the group's
// fundamental in that profile, divided by the same in the truth rendered on the scan's
// pixel grid, is the modulation the scan keeps beyond the pixel footprint itself.
//
// What blurs the grey along the travel beyond that: the staggered photosite rows and their
// interpolation, and the three colour rows, which the assembly brings together by whole
// lines. At 720 and 1440 dpi the rows' distance (24 and 48
// sensor lines) is not a whole number of lines, and a remainder of up to 0.4 line stays
// between the colours. Interpolating the colours between two lines removes it but blurs
// each colour more than the remainder does: on this target it lowered the modulation at
// 0.35 cycles per line from 0.85 to 0.73 (720 dpi) and from 0.61 to 0.47 (1440 dpi).
// Catmull-Rom over four lines, as the de-stagger uses, still lost there (0.84 and 0.55).
// The limits sit between, so such a softening fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "truth_comparison.h"
#include "virtual_job.h"

namespace lumivex::testing {
namespace {

// Column means of a profile across the columns of `width`, leaving out two at each side.
template <class At>
std::vector<double> columnMeans(int width, int height, const At& at) {
    std::vector<double> out(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        double sum = 0;
        for (int x = 2; x < width - 2; ++x) {
            sum += at(x, y);
        }
        out[static_cast<std::size_t>(y)] = sum / (width - 4);
    }
    return out;
}

// The profile scaled so that the bars read 0 and the film between them 1, the levels
// taken where the truth is flat at its darkest and lightest.
std::vector<double> normalised(const std::vector<double>& profile,
                               const std::vector<double>& truth) {
    const auto [lo, hi] = std::minmax_element(truth.begin(), truth.end());
    const double tolerance = 1e-3 * (*hi - *lo);
    std::vector<double> dark;
    std::vector<double> light;
    for (std::size_t y = 0; y < truth.size(); ++y) {
        if (truth[y] <= *lo + tolerance) {
            dark.push_back(profile[y]);
        } else if (truth[y] >= *hi - tolerance) {
            light.push_back(profile[y]);
        }
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) {
            return 0.0;  // a flat truth; the modulation then fails the limits
        }
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double d = median(dark);
    const double l = median(light);
    std::vector<double> out(profile.size());
    std::transform(profile.begin(), profile.end(), out.begin(),
                   [&](double v) { return (v - d) / (l - d); });
    return out;
}

// Amplitude of the component of `period` rows over whole periods from row `first` on,
// within [first, last).
double fundamental(const std::vector<double>& p, int first, int last, double period) {
    const int periods = static_cast<int>((last - first) / period);
    const int end = first + static_cast<int>(std::lround(periods * period));
    double mean = 0;
    for (int y = first; y < end; ++y) {
        mean += p[static_cast<std::size_t>(y)];
    }
    mean /= end - first;
    double c = 0;
    double s = 0;
    for (int y = first; y < end; ++y) {
        const double phase = 2 * std::numbers::pi * (y - first) / period;
        c += (p[static_cast<std::size_t>(y)] - mean) * std::cos(phase);
        s += (p[static_cast<std::size_t>(y)] - mean) * std::sin(phase);
    }
    return 2 * std::hypot(c, s) / (end - first);
}

// The bars along the travel, every line group; well inside them across.
constexpr FrameRect kBarsAlong{0.24, 0.20, 0.38, 0.96};

// One scan of the bars at a resolution: its grey profile and the truth's, both scaled to
// bars 0 and film 1.
class TargetProfile {
  public:
    explicit TargetProfile(int dpi) : dpi_(dpi) {
        VirtualScannerSource source;
        auto job = makeTestJob();
        EventRecorder events;
        std::optional<RawScan> scan =
            job->run(source, dpi, scannerAreaOf(kBarsAlong), false, events.handler());
        if (!scan) {
            ADD_FAILURE() << "the job returned no scan";
            return;
        }
        const TruthRenderer renderer(*source.scanner(), kBarsAlong, scan->width, scan->height, dpi);
        const FilmImage image = renderer.render(0, 0, 0);
        const std::vector<double> truth =
            columnMeans(scan->width, scan->height, [&](int x, int y) { return image.at(x, y); });
        const std::vector<double> grey = columnMeans(scan->width, scan->height, [&](int x, int y) {
            const uint16_t* p =
                scan->rgb.data() + (static_cast<std::size_t>(y) * scan->width + x) * 3;
            return (p[0] + p[1] + p[2]) / 3.0;
        });
        grey_ = normalised(grey, truth);
        truth_ = normalised(truth, truth);
    }

    // The scan's modulation of the group of `linePairsPerMm`, relative to the truth's, over
    // the group's rows (the bars fill nine tenths of the group's pitch) three rows in from
    // each end.
    double modulation(double linePairsPerMm) const {
        if (grey_.empty()) {
            return 0;
        }
        const auto& frequencies = VirtualFilm::kTargetFrequencies;
        const auto group = std::find(frequencies.begin(), frequencies.end(), linePairsPerMm);
        const FrameRect target = VirtualFilm::targetArea();
        const double pitch = (target.y2 - target.y1) / static_cast<double>(frequencies.size());
        const double top = target.y1 + pitch * static_cast<double>(group - frequencies.begin());
        const double rowsPerFrame = dpi_ * VirtualFilm::frameHeightInches();
        const int first = static_cast<int>((top - kBarsAlong.y1) * rowsPerFrame) + 3;
        const int last = static_cast<int>((top + 0.9 * pitch - kBarsAlong.y1) * rowsPerFrame) - 3;
        const double period =
            rowsPerFrame / (linePairsPerMm * VirtualFilm::frameHeightInches() * 25.4);
        return fundamental(grey_, first, last, period) / fundamental(truth_, first, last, period);
    }

  private:
    int dpi_;
    std::vector<double> grey_;
    std::vector<double> truth_;
};

struct SharpnessCase {
    int dpi;
    double linePairsPerMm;
    double minModulation;
};

TEST(VerticalSharpness, TheGreyKeepsTheTargetsModulationAlongTheTravel) {
    // Two groups per resolution, the finer one at 0.35 cycles per line; the 720 and 1440
    // dpi limits hold the colour rows' whole-line alignment (see the note at the top).
    const SharpnessCase cases[] = {
        {720, 5, 0.95},   {720, 10, 0.80},  {1200, 5, 0.97},  {1200, 10, 0.95},
        {1440, 10, 0.91}, {1440, 20, 0.56}, {2400, 10, 0.95}, {2400, 20, 0.88},
    };
    std::optional<TargetProfile> profile;
    int scanned = 0;
    for (const SharpnessCase& c : cases) {
        if (c.dpi != scanned) {
            profile.emplace(c.dpi);
            scanned = c.dpi;
        }
        const double modulation = profile->modulation(c.linePairsPerMm);
        EXPECT_GE(modulation, c.minModulation)
            << c.dpi << " dpi, " << c.linePairsPerMm << " line pairs per mm";
    }
}

}  // namespace
}  // namespace lumivex::testing
