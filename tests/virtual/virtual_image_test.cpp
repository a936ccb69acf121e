// Image passes of the virtual scanner: the sensor geometry the data carries (colour rows,
// staggered photosites, mirrored rows, line pitch), agreement with the ground truth once
// the lines are aligned the way the raw line assembly aligns them, the film sitting
// differently in later passes, and the ground truth itself.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "virtual/twin_rig.h"

namespace lumivex {
namespace {

using testing::Acquire;
using testing::sampleAt;
using testing::TwinRig;
using P = VirtualPhysics;

constexpr double kFrameTop = 28292.0 + 13128.0;

// Sensor pixel under frame x (the frame's left edge lies at the far end of the sensor).
double sensorOfFrameX(double x) {
    return 242.0 + (1.0 - x) * 10370.0;
}

// An image pass over sensor pixels [first, first + pixels × factor) starting `offsetSteps`
// below the frame top, delivering `lines` lines.
struct PassWindow {
    int first;
    int pixels;
    int dpiset;
    int lines;
    long offsetSteps;

    int factor() const { return 7200 / (6 * dpiset); }
    Acquire acquire(bool motorised) const {
        Acquire a;
        a.startPixel = first;
        a.endPixel = first + pixels * factor();
        a.dpiset = dpiset;
        a.motorised = motorised;
        a.stripLines = !motorised;
        a.lincnt = motorised ? 2 * lines : 1;
        return a;
    }
};

// Transmittance per delivered line, pixel and channel: the raw samples normalised between
// a lamp-off and a lamp-on strip of the same window at home (the clear field, T = 1).
struct Normalised {
    int lines = 0;
    int pixels = 0;
    std::vector<float> t;  // (line × pixels + pixel) × 3 + channel

    float at(int line, int pixel, int channel) const {
        return t[(static_cast<std::size_t>(line) * pixels + pixel) * 3 + channel];
    }
};

Normalised scanPass(TwinRig& rig, const PassWindow& window) {
    Acquire strip = window.acquire(false);
    rig.setAfe({-90, -80, -80}, {20, 22, 21});
    rig.setLamp(false);
    auto dark = rig.stationaryStrip(strip);
    rig.setLamp(true);
    auto white = rig.stationaryStrip(strip);

    rig.positionFromHome(13128 + window.offsetSteps);
    Acquire pass = window.acquire(true);
    rig.program(pass);
    rig.start();
    EXPECT_TRUE(rig.waitStatus([](int s) { return (s & 0x40) == 0; }, 0.02));
    auto bytes = rig.read(pass.lineBytes() * window.lines, 0x08);
    rig.stop();
    EXPECT_TRUE(rig.waitStatus([](int s) { return (s & 0x09) == 0x08; }, 0.05, 30.0));

    Normalised n;
    n.lines = window.lines;
    n.pixels = window.pixels;
    n.t.resize(static_cast<std::size_t>(window.lines) * window.pixels * 3);
    for (int j = 0; j < window.lines; ++j) {
        for (int x = 0; x < window.pixels; ++x) {
            for (int c = 0; c < 3; ++c) {
                double d = sampleAt(dark, pass.lineBytes(), 0, x, c);
                double w = sampleAt(white, pass.lineBytes(), 0, x, c);
                double v = sampleAt(bytes, pass.lineBytes(), j, x, c);
                n.t[(static_cast<std::size_t>(j) * window.pixels + x) * 3 + c] =
                    static_cast<float>((v - d) / (w - d));
            }
        }
    }
    return n;
}

// Position of a falling step edge in a profile of box-averaged samples, in sample
// indices (the edge lies half-way through sample `result`). Near the edge each sample
// contributes the share of its footprint that lies before the edge, which is exact for a
// step; the two levels come from the flat stretches on either side.
double fallingCrossing(const std::vector<double>& v) {
    constexpr std::ptrdiff_t kHalfWindow = 4;
    const auto n = static_cast<std::ptrdiff_t>(v.size());
    const double mid = 0.5 * (v.front() + v.back());
    std::ptrdiff_t rough = 0;
    while (rough < n && v[static_cast<std::size_t>(rough)] > mid) {
        ++rough;
    }
    const std::ptrdiff_t from = rough - kHalfWindow;
    const std::ptrdiff_t to = rough + kHalfWindow;
    if (from < 2 || to > n - 3) {
        return -1;
    }
    auto mean = [&](std::ptrdiff_t a, std::ptrdiff_t b) {
        return std::accumulate(v.begin() + a, v.begin() + b, 0.0) / static_cast<double>(b - a);
    };
    const double hi = mean(0, from);
    const double lo = mean(to + 1, n);
    double before = static_cast<double>(from);
    for (std::ptrdiff_t j = from; j <= to; ++j) {
        before += (v[static_cast<std::size_t>(j)] - lo) / (hi - lo);
    }
    return before - 0.5;
}

// Per delivered line, the mean transmittance a channel sees over the pixels whose first
// photosite has the given parity (all pixels when `parity` is negative).
std::vector<double> edgeProfile(const Normalised& n, const PassWindow& window, int channel,
                                int parity) {
    std::vector<double> profile;
    for (int j = 0; j < n.lines; ++j) {
        double sum = 0;
        int count = 0;
        for (int x = 0; x < n.pixels; ++x) {
            int firstPhotosite = window.first + window.factor() * x;
            if (parity < 0 || firstPhotosite % 2 == parity) {
                sum += n.at(j, x, channel);
                ++count;
            }
        }
        profile.push_back(sum / count);
    }
    return profile;
}

TEST(VirtualImagePass, LinesCarryTheColourRowAndStaggerDisplacements) {
    // The top edge of the step wedge (frame y = 0.03) over its dense steps 17 and 18.
    const double edgeSteps = kFrameTop + 0.03 * P::kFrameHeightSteps;
    const long offset = 200;
    struct Case {
        int dpiset;
        int lines;
        // Trail of the even photosites in delivered lines, and whether pixels split into
        // classes (odd averaging factors) or all read the leading row (even factors).
        double evenTrail;
        bool classes;
    };
    const Case cases[] = {
        {1200, 400, 8.0, true},     // 7200 dpi: one photosite per pixel
        {400, 140, 8.0 / 3, true},  // 2400 dpi: three photosites, the first one's row
        {240, 90, 8.0 / 5, true},   // 1440 dpi: five photosites, the first one's row
        {100, 40, 0.0, false},      // 600 dpi: twelve photosites, the leading row only
        {600, 260, 0.0, false},     // 3600 dpi: two photosites, the leading row only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "DPISET " << c.dpiset);
        TwinRig rig;
        PassWindow window{1798, 516 / (7200 / (6 * c.dpiset)), c.dpiset, c.lines, offset};
        Normalised n = scanPass(rig, window);
        const double stepsPerLine = 1200.0 / c.dpiset;
        // Line j covers travel [P0 + j·s, P0 + (j + 1)·s]: the R row's odd photosites see
        // the edge cross half-way half a line before it reaches the line's end.
        const double reference = (edgeSteps - (kFrameTop + offset)) / stepsPerLine - 0.5;
        for (int ch = 0; ch < 3; ++ch) {
            const double colourTrail = 2.0 * P::kColourRowLines[ch] / stepsPerLine;
            if (c.classes) {
                EXPECT_NEAR(fallingCrossing(edgeProfile(n, window, ch, 1)), reference + colourTrail,
                            0.02)
                    << "odd photosites, channel " << ch;
                EXPECT_NEAR(fallingCrossing(edgeProfile(n, window, ch, 0)),
                            reference + colourTrail + c.evenTrail, 0.02)
                    << "even photosites, channel " << ch;
            } else {
                EXPECT_NEAR(fallingCrossing(edgeProfile(n, window, ch, -1)),
                            reference + colourTrail, 0.02)
                    << "channel " << ch;
            }
        }
    }
}

TEST(VirtualImagePass, RowsArriveMirrored) {
    // The boundary between wedge steps 10 (density 1.75, left) and 11 (1.90, right).
    const double boundaryX = 0.03 + 11 * 0.94 / 21;
    TwinRig rig;
    PassWindow window{5100, 200, 1200, 140, 1161};  // inside the wedge band
    Normalised n = scanPass(rig, window);
    for (int ch = 0; ch < 3; ++ch) {
        std::vector<double> row;
        for (int x = 0; x < window.pixels; ++x) {
            row.push_back(n.at(120, x, ch));
        }
        // Towards higher sensor pixels the film's left: the thinner step, more light.
        EXPECT_LT(row.front(), row.back());
        std::vector<double> reversed(row.rbegin(), row.rend());
        double crossing = fallingCrossing(reversed);
        double sensor = window.first + (window.pixels - 1 - crossing) + 0.5;
        EXPECT_NEAR(sensor, sensorOfFrameX(boundaryX), 0.02) << "channel " << ch;
        EXPECT_NEAR(-std::log10(row.back()), VirtualFilm::wedgeDensity(10), 0.01);
        EXPECT_NEAR(-std::log10(row.front()), VirtualFilm::wedgeDensity(11), 0.01);
    }
}

// Aligns a pass as the raw line assembly does: two delivered lines per row, colour rows
// shifted by rint(A × 0/24/48 / 7200) rows, at 7200 dpi the even photosites taken four
// rows further down, then rows mirrored. Returns rows × pixels grey values (channel mean
// is not taken: each channel separately, pixel-major).
std::vector<float> assemble(const Normalised& n, const PassWindow& window, int rows) {
    const int a = 6 * window.dpiset;
    std::array<int, 3> shift{};
    for (int c = 0; c < 3; ++c) {
        shift[c] = static_cast<int>(std::nearbyint(a * P::kColourRowLines[c] / 7200.0));
    }
    std::vector<float> out(static_cast<std::size_t>(rows) * window.pixels * 3);
    for (int i = 0; i < rows; ++i) {
        for (int x = 0; x < window.pixels; ++x) {
            int stagger = a == 7200 && (window.first + x) % 2 == 0 ? 4 : 0;
            for (int c = 0; c < 3; ++c) {
                int row = i + shift[c] + stagger;
                float v = 0.5f * (n.at(2 * row, x, c) + n.at(2 * row + 1, x, c));
                int mirrored = window.pixels - 1 - x;
                out[(static_cast<std::size_t>(i) * window.pixels + mirrored) * 3 + c] = v;
            }
        }
    }
    return out;
}

TEST(VirtualImagePass, AlignedPassAgreesWithTheGroundTruth) {
    struct Case {
        const char* name;
        int dpiset;
        double x1, x2, y1;
        int rows;
    };
    const Case cases[] = {
        {"7200 dpi, target groups and bars", 1200, 0.15, 0.25, 0.20, 240},
        {"7200 dpi, wedge top and scene edge", 1200, 0.40, 0.47, 0.02, 200},
        {"1200 dpi, buildings and sun", 200, 0.46, 0.96, 0.24, 200},
        {"600 dpi, full width, top of the frame", 100, 0.0, 1.0, 0.0, 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int a = 6 * c.dpiset;
        const int factor = 7200 / a;
        const int first = static_cast<int>(std::lround(sensorOfFrameX(c.x2)));
        const int pixels = static_cast<int>(std::lround((c.x2 - c.x1) * 10370 / factor)) / 2 * 2;
        const long offset = std::lround(c.y1 * P::kFrameHeightSteps);
        const int margin = static_cast<int>(std::nearbyint(a * 48 / 7200.0)) + (a == 7200 ? 4 : 0);
        PassWindow window{first, pixels, c.dpiset, 2 * (c.rows + margin), offset};
        TwinRig rig;
        Normalised n = scanPass(rig, window);
        auto scan = assemble(n, window, c.rows);

        const double startSteps = kFrameTop + offset;
        FrameRect rect{VirtualScanner::frameXOfSensorPixel(first + pixels * factor),
                       VirtualScanner::frameYOfCarriageSteps(startSteps),
                       VirtualScanner::frameXOfSensorPixel(first),
                       VirtualScanner::frameYOfCarriageSteps(startSteps + c.rows * 14400.0 / a)};
        FilmImage truth = rig.scanner->renderGroundTruth(rect, a);
        ASSERT_GE(truth.width, pixels - 1);
        ASSERT_GE(truth.height, c.rows - 1);
        double worst = 0;
        double sumTruth = 0;
        double sumSquares = 0;
        const int width = std::min(truth.width, pixels);
        const int height = std::min(truth.height, c.rows);
        for (int i = 0; i < height; ++i) {
            for (int x = 0; x < width; ++x) {
                double t = truth.at(x, i);
                sumTruth += t;
                sumSquares += t * t;
                for (int ch = 0; ch < 3; ++ch) {
                    double v = scan[(static_cast<std::size_t>(i) * pixels + x) * 3 + ch];
                    worst = std::max(worst, std::abs(v - t));
                }
            }
        }
        const double count = static_cast<double>(width) * height;
        double contrast = std::sqrt(sumSquares / count - (sumTruth / count) * (sumTruth / count));
        EXPECT_GT(contrast, 0.03) << "the area must hold structure for the check to mean much";
        EXPECT_LT(worst, 2e-4) << "every channel of every pixel equals the truth";
    }
}

TEST(VirtualImagePass, FilmSitsDifferentlyInLaterPassesOfAJob) {
    auto scanner = std::make_shared<VirtualScanner>(testing::quietOptions());
    // Columns across the step 10/11 boundary, lines across the wedge's top edge.
    PassWindow window{5100, 200, 1200, 400, 200};
    auto measure = [&](TwinRig& rig) {
        Normalised n = scanPass(rig, window);
        std::vector<double> across;
        for (int x = window.pixels - 1; x >= 0; --x) {
            across.push_back(n.at(390, x, 0));
        }
        double column = window.first + (window.pixels - 1 - fallingCrossing(across)) + 0.5;
        double line = fallingCrossing(edgeProfile(n, window, 0, 1));
        return std::pair{column, line};
    };
    std::pair<double, double> first;
    std::pair<double, double> second;
    std::pair<double, double> afterReopen;
    {
        TwinRig rig(scanner);
        first = measure(rig);
        second = measure(rig);
        EXPECT_EQ(scanner->imagePassesSinceOpen(), 2);
    }
    {
        TwinRig rig(scanner);
        afterReopen = measure(rig);
    }
    const PassMisalignment& m = scanner->options().misalignment;
    // The film moved right by dx (towards lower sensor pixels) and down by dy at the edge.
    EXPECT_NEAR(second.first - first.first, -m.dxPixels, 0.02);
    EXPECT_NEAR(second.second - first.second, 2.0 * m.dyPixelsAt(0.03), 0.02);
    EXPECT_NEAR(afterReopen.first, first.first, 1e-6) << "a new job starts aligned again";
    EXPECT_NEAR(afterReopen.second, first.second, 1e-6);

    FilmPlacement placement = scanner->placementOfPass(1);
    EXPECT_NEAR(placement.shiftX * 10370, m.dxPixels, 1e-9);
    EXPECT_EQ(scanner->placementOfPass(0).shiftX, 0.0);

    // Without the misalignment option every pass sees the same film.
    auto options = testing::quietOptions();
    options.interPassMisalignment = false;
    auto steady = std::make_shared<VirtualScanner>(options);
    TwinRig rig(steady);
    auto a = measure(rig);
    auto b = measure(rig);
    EXPECT_NEAR(a.first, b.first, 1e-6);
    EXPECT_NEAR(a.second, b.second, 1e-6);
}

TEST(VirtualFilm, GroundTruthHoldsTheWedgeTargetAndHolder) {
    const VirtualFilm film = VirtualFilm::standard();
    FrameRect wedge = VirtualFilm::wedgeArea();
    const double stepWidth = (wedge.x2 - wedge.x1) / VirtualFilm::kWedgeSteps;
    for (int k : {0, 1, 7, 14, 20}) {
        double x = wedge.x1 + (k + 0.5) * stepWidth;
        double y = 0.5 * (wedge.y1 + wedge.y2);
        EXPECT_NEAR(-std::log10(film.transmittance(x, y)), 0.25 + 0.15 * k, 1e-9) << "step " << k;
    }
    EXPECT_GT(VirtualFilm::wedgeDensity(VirtualFilm::kWedgeSteps - 1), 3.2);
    // Around the frame: base + fog in the window, the opaque holder beyond it, and the open
    // calibration field near home.
    EXPECT_NEAR(-std::log10(film.transmittance(0.5, -0.02)), 0.25, 1e-9);
    EXPECT_NEAR(-std::log10(film.transmittance(0.5, -1.0)), 3.6, 1e-9);
    EXPECT_NEAR(film.transmittance(0.5, VirtualScanner::frameYOfCarriageSteps(100)), 1.0, 1e-12);
    EXPECT_NEAR(film.transmittance(-0.02, VirtualScanner::frameYOfCarriageSteps(0)), 1.0, 1e-12);

    // The resolution target: count the dense bars of each group along a row at 7200 ppi.
    FrameRect target = VirtualFilm::targetArea();
    const double pitch = (target.y2 - target.y1) / VirtualFilm::kTargetFrequencies.size();
    for (std::size_t g = 0; g < 4; ++g) {
        double y = target.y1 + (g + 0.4) * pitch;
        FilmImage row = film.render({target.x1, y, 0.20, y + 2.0 / 14508}, 7200);
        ASSERT_EQ(row.height, 1);
        int bars = 0;
        for (int x = 1; x < row.width; ++x) {
            bars += row.at(x, 0) < 0.2f && row.at(x - 1, 0) >= 0.2f;
        }
        bars += row.at(0, 0) < 0.2f;
        double expected = (0.20 - target.x1) * VirtualFilm::frameWidthInches() * 25.4 *
                          VirtualFilm::kTargetFrequencies[g];
        EXPECT_NEAR(bars, expected, 1.0) << VirtualFilm::kTargetFrequencies[g] << " lp/mm";
    }

    // Rendering: pixel counts follow the resolution and the footprint averages agree with
    // the point-free box average of the film.
    FilmImage image = film.render({0.1, 0.1, 0.3, 0.2}, 300);
    EXPECT_EQ(image.width, static_cast<int>(0.2 * VirtualFilm::frameWidthInches() * 300));
    EXPECT_EQ(image.height, static_cast<int>(0.1 * VirtualFilm::frameHeightInches() * 300));
    const double px = 1.0 / (300 * VirtualFilm::frameWidthInches());
    const double py = 1.0 / (300 * VirtualFilm::frameHeightInches());
    EXPECT_NEAR(image.at(5, 7),
                film.transmittance(0.1 + 5 * px, 0.1 + 6 * px, 0.1 + 7 * py, 0.1 + 8 * py), 1e-6);
    SampleBlock block = image.toSampleBlock();
    EXPECT_EQ(block.samples[3 * (7 * image.width + 5) + 1],
              static_cast<uint16_t>(std::nearbyint(image.at(5, 7) * 65535.0)));
}

}  // namespace
}  // namespace lumivex
