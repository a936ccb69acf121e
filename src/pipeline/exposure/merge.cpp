#include "pipeline/exposure/merge.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "base/large_buffer.h"
#include "base/scanner_error.h"
#include "pipeline/exposure/registration_fit.h"

namespace lumivex {
namespace {

// Levels in 16-bit units, as fractions of full scale: 1 %, 85 %, 0.2 %, 80 %, 95 %.
constexpr float kRatioLow = 655.35f;
constexpr float kRatioHigh = 55704.75f;
constexpr float kNoiseFloor = 131.07f;
constexpr float kCurveHigh = 55704.75f;
constexpr float kNoiseFitHigh = 52428.0f;
constexpr double kRampWidth = 131.07;
constexpr double kRollOffStart = 52428.0;
constexpr double kRollOffWidth = 9830.25;

// A fractional shift cannot reproduce detail as sharp as the pixel: the warp rings and
// softens around it. A step of height h shifted by a fraction f leaves a summed squared
// error of about 0.2·(1 − Σw²)·h² over the pixels around it (Σw² of the Lanczos weights at
// f, the noise factor the warp reports); the 7 × 7 mean of the squared steps spreads the
// same h² over the seven columns (rows) that see the step.
constexpr float kInterpolationError = 0.2f;

constexpr std::size_t kMaxStatisticsPixels = 500000;
constexpr int kCurveBins = 32;
constexpr int kNoiseBins = 24;

int chunkRows(int width) {
    if (width < 4001) {
        return 128;
    }
    if (width < 16001) {
        return 512000 / width;
    }
    return 32;
}

// Rounds to nearest with ties to even; at most 0, at least 65535.
inline uint16_t toSample(float v) {
    if (!(v > 0.0f)) {
        return 0;
    }
    if (v > 65535.0f) {
        return 65535;
    }
    return static_cast<uint16_t>(std::nearbyint(v));
}

// The terms of one pixel that both the bias and the per-pixel merge use.
struct ChannelTerms {
    float mapped;
    float shortWeight;
    float longWeight;
    float varShort;
    float varLong;
};

struct PixelTerms {
    ChannelTerms channel[3];
    bool valid;
    float d;      // weighted difference short − mapped long
    float v;      // its variance
    float level;  // weighted mapped long value
};

// `longNoise[c]` is the long pass's noise factor over ratio_c²: the variance of a mapped
// long value relative to the short pass's noise at the same signal.
inline void pixelTerms(const uint16_t* s, const uint16_t* l, const MergeModel& model,
                       const float* longNoise, PixelTerms& t) {
    float sumW = 0.0f;
    float sumWS = 0.0f;
    float sumWM = 0.0f;
    float sumW2V = 0.0f;
    for (int c = 0; c < 3; ++c) {
        const float sv = s[c];
        const uint16_t raw = l[c];
        const float mapped = model.curves[static_cast<std::size_t>(c)][raw];
        const float ws = model.weights[s[c]];
        const float wl = model.weights[raw];
        const float w = std::min(ws, wl);
        // The best guess of the signal, for the signal-dependent part of the noise.
        const float estimate = std::max(sv + wl * (mapped - sv), 0.0f);
        const float alpha = model.alphas[static_cast<std::size_t>(c)];
        const float beta = model.betas[static_cast<std::size_t>(c)];
        const float ratio = model.ratios[static_cast<std::size_t>(c)];
        const float varS = beta + alpha * estimate;
        const float varL = longNoise[c] * (beta + ratio * alpha * estimate);
        t.channel[c] = {mapped, ws, wl, varS, varL};
        sumW += w;
        sumWS += w * sv;
        sumWM += w * mapped;
        sumW2V += w * w * (varS + varL);
    }
    t.valid = sumW > 1e-6f;
    if (!t.valid) {
        t.d = 0.0f;
        t.v = 1e-12f;
        t.level = 0.0f;
        return;
    }
    const float p = std::max(sumW, 1e-6f);
    t.d = sumWS / p - sumWM / p;
    t.v = std::max(sumW2V / (p * p), 1e-12f);
    t.level = sumWM / p;
}

// 7 × 7 sums for the output rows [outFirst, outFirst + outCount) of an image of `height`
// rows; `values` holds image rows from `bufferFirst` on, covering every row the sums read.
// Running sums: one add and one subtract per value and direction.
void boxSum7Rows(const float* values, int width, int height, int bufferFirst, int outFirst,
                 int outCount, double* columnSums, float* out) {
    auto row = [&](int y) {
        y = std::clamp(y, 0, height - 1);
        return values + static_cast<std::size_t>(y - bufferFirst) * width;
    };
    auto column = [&](int x) { return columnSums[std::clamp(x, 0, width - 1)]; };
    std::fill(columnSums, columnSums + width, 0.0);
    for (int dy = -3; dy <= 3; ++dy) {
        const float* r = row(outFirst + dy);
        for (int x = 0; x < width; ++x) {
            columnSums[x] += r[x];
        }
    }
    for (int k = 0; k < outCount; ++k) {
        const int y = outFirst + k;
        if (k > 0) {
            const float* entering = row(y + 3);
            const float* leaving = row(y - 4);
            for (int x = 0; x < width; ++x) {
                columnSums[x] += static_cast<double>(entering[x]) - leaving[x];
            }
        }
        double sum = 0;
        for (int dx = -3; dx <= 3; ++dx) {
            sum += column(dx);
        }
        float* o = out + static_cast<std::size_t>(k) * width;
        for (int x = 0; x < width; ++x) {
            o[x] = static_cast<float>(sum);
            sum += column(x + 4) - column(x - 3);
        }
    }
}

// The squared step to the right and to the lower neighbour of every pixel of row y,
// averaged over the channels (the last column and row repeat).
void squaredSteps(const SampleBlock& block, int y, float* out) {
    const uint16_t* row = block.row(y);
    const uint16_t* below = block.row(std::min(y + 1, block.height - 1));
    for (int x = 0; x < block.width; ++x) {
        const int right = std::min(x + 1, block.width - 1);
        float sum = 0.0f;
        for (int c = 0; c < 3; ++c) {
            const float v = row[3 * x + c];
            const float across = static_cast<float>(row[3 * right + c]) - v;
            const float down = static_cast<float>(below[3 * x + c]) - v;
            sum += across * across + down * down;
        }
        out[x] = sum / 3.0f;
    }
}

double meanOf(std::span<const double> values) {
    if (values.empty()) {
        return 1.0;
    }
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

ChannelCurve defaultCurve(float ratio) {
    ChannelCurve out;
    out.ratio = ratio;
    out.curve.resize(kSampleLevels);
    for (std::size_t v = 0; v < kSampleLevels; ++v) {
        out.curve[v] = static_cast<float>(v) / ratio;
    }
    return out;
}

}  // namespace

StatisticsSample statisticsSample(const SampleBlock& shortBlock, const SampleBlock& longBlock) {
    StatisticsSample sample;
    const int width = shortBlock.width;
    const int height = shortBlock.height;
    if (width <= 0 || height <= 0) {
        return sample;
    }
    const double pixels = static_cast<double>(width) * height;
    const int step = std::max(
        1,
        static_cast<int>(std::ceil(std::sqrt(pixels / static_cast<double>(kMaxStatisticsPixels)))));
    const std::size_t rows = static_cast<std::size_t>((height + step - 1) / step);
    const std::size_t columns = static_cast<std::size_t>((width + step - 1) / step);
    sample.shortRaw.reserve(rows * columns * 3);
    sample.longRaw.reserve(rows * columns * 3);
    for (int y = 0; y < height; y += step) {
        const uint16_t* s = shortBlock.row(y);
        const uint16_t* l = longBlock.row(y);
        for (int x = 0; x < width; x += step) {
            sample.shortRaw.insert(sample.shortRaw.end(), s + 3 * x, s + 3 * x + 3);
            sample.longRaw.insert(sample.longRaw.end(), l + 3 * x, l + 3 * x + 3);
        }
    }
    return sample;
}

std::array<float, 3> initialRatios(const StatisticsSample& sample, double r0) {
    const std::size_t n = sample.pixels();
    auto usable = [](float v) { return v > kRatioLow && v < kRatioHigh; };
    std::vector<float> global;
    for (std::size_t i = 0; i < n; ++i) {
        const uint16_t* s = &sample.shortRaw[3 * i];
        const uint16_t* l = &sample.longRaw[3 * i];
        const float ms = (static_cast<float>(s[0]) + s[1] + s[2]) / 3.0f;
        const float ml = (static_cast<float>(l[0]) + l[1] + l[2]) / 3.0f;
        if (usable(ms) && usable(ml)) {
            global.push_back(ml / ms);
        }
    }
    const double g = global.size() < 100 ? r0 : median(global);
    std::array<float, 3> ratios{};
    std::vector<float> channel;
    for (int c = 0; c < 3; ++c) {
        channel.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const float s = sample.shortRaw[3 * i + static_cast<std::size_t>(c)];
            const float l = sample.longRaw[3 * i + static_cast<std::size_t>(c)];
            if (usable(s) && usable(l)) {
                channel.push_back(l / s);
            }
        }
        const double ratio = channel.size() < 1000 ? g : median(channel);
        ratios[static_cast<std::size_t>(c)] = std::max(static_cast<float>(ratio), 1e-12f);
    }
    return ratios;
}

// Short-scale level under which the curve's samples are binned by the long pass alone.
constexpr float kDenseCurveLevel = 1000.0f;

ChannelCurve channelCurve(const StatisticsSample& sample, int channel, float ratio) {
    struct Point {
        float g;
        float s;
        float l;
    };
    std::vector<Point> points;
    const std::size_t n = sample.pixels();
    for (std::size_t i = 0; i < n; ++i) {
        const float s = sample.shortRaw[3 * i + static_cast<std::size_t>(channel)];
        const float l = sample.longRaw[3 * i + static_cast<std::size_t>(channel)];
        if (!(l > kNoiseFloor && l < kCurveHigh && s < kCurveHigh)) {
            continue;
        }
        // Where the short pass is near its noise floor (dense film) the samples are binned
        // by the long pass alone, by far the less noisy there: a bin chosen by the mean of
        // both would select the short pass's own noise, and on flat steps of one density
        // its means pair long values with short values too low or too high. Brighter, the
        // mean of both: there a bin chosen by the long pass alone would select where it
        // sees more of an edge than the short pass (what is left of the misregistration).
        const float longOnShort = l / ratio;
        const float g = longOnShort < kDenseCurveLevel ? longOnShort : (s + longOnShort) * 0.5f;
        if (g > kNoiseFloor) {
            points.push_back({g, s, l});
        }
    }
    if (points.size() < 4000) {
        return defaultCurve(ratio);
    }
    float lowest = points[0].g;
    float highest = points[0].g;
    for (const auto& p : points) {
        lowest = std::min(lowest, p.g);
        highest = std::max(highest, p.g);
    }
    const auto edges = logspace(lowest, highest * 1.0001, kCurveBins + 1);
    std::array<double, kCurveBins> sumS{};
    std::array<double, kCurveBins> sumL{};
    std::array<int, kCurveBins> count{};
    for (const auto& p : points) {
        const auto u =
            std::upper_bound(edges.begin(), edges.end(), static_cast<double>(p.g)) - edges.begin();
        const auto bin = static_cast<std::size_t>(std::clamp<long>(u - 1, 0, kCurveBins - 1));
        sumS[bin] += p.s;
        sumL[bin] += p.l;
        ++count[bin];
    }
    std::vector<double> meanS;
    std::vector<double> meanL;
    for (std::size_t b = 0; b < kCurveBins; ++b) {
        if (count[b] >= 100) {
            meanS.push_back(sumS[b] / count[b]);
            meanL.push_back(sumL[b] / count[b]);
        }
    }
    if (meanS.size() < 4) {
        return defaultCurve(ratio);
    }
    const auto [minS, maxS] = std::minmax_element(meanS.begin(), meanS.end());
    if (!(*minS > 0) || *maxS / *minS < 2) {
        return defaultCurve(ratio);
    }
    for (std::size_t k = 1; k < meanL.size(); ++k) {
        meanL[k] = std::max(meanL[k], meanL[k - 1]);
    }
    // The slope at the dense end, where the long pass carries the merge, from the last
    // third of the bins.
    const std::size_t bins = meanS.size();
    const auto lastCount =
        static_cast<std::size_t>(std::max(1.0, std::nearbyint(static_cast<double>(bins) / 3.0)));
    std::vector<double> slopes;
    for (std::size_t k = bins - std::min(lastCount, bins); k < bins; ++k) {
        slopes.push_back(meanL[k] / meanS[k]);
    }
    const double m = median(slopes);
    if (!(m > 0)) {
        return defaultCurve(ratio);
    }
    std::vector<double> knotX = {0.0};
    std::vector<double> knotY = {0.0};
    knotX.insert(knotX.end(), meanL.begin(), meanL.end());
    knotY.insert(knotY.end(), meanS.begin(), meanS.end());
    knotX.push_back(65536.0);
    knotY.push_back(meanS.back() + (65536.0 - meanL.back()) / m);

    ChannelCurve out;
    out.ratio = static_cast<float>(m);
    out.curve.resize(kSampleLevels);
    std::size_t segment = 0;
    for (std::size_t v = 0; v < kSampleLevels; ++v) {
        const double x = static_cast<double>(v);
        // The last knot at or below v; equal knots (a flat stretch of L) step over.
        while (segment + 1 < knotX.size() && knotX[segment + 1] <= x) {
            ++segment;
        }
        double y;
        if (x < knotX.front()) {
            y = knotY.front();
        } else if (segment + 1 >= knotX.size()) {
            y = knotY.back();
        } else {
            const double x0 = knotX[segment];
            const double x1 = knotX[segment + 1];
            y = knotY[segment] + (x - x0) * (knotY[segment + 1] - knotY[segment]) / (x1 - x0);
        }
        out.curve[v] = static_cast<float>(y);
    }
    return out;
}

NoiseModel fitNoiseModel(const StatisticsSample& sample, int channel, std::span<const float> curve,
                         float ratio, double meanNoiseFactor) {
    NoiseModel unfitted;
    std::vector<double> levels;
    std::vector<double> differences;
    const std::size_t n = sample.pixels();
    for (std::size_t i = 0; i < n; ++i) {
        const float s = sample.shortRaw[3 * i + static_cast<std::size_t>(channel)];
        const uint16_t raw = sample.longRaw[3 * i + static_cast<std::size_t>(channel)];
        const float f = curve[raw];
        if (f > kNoiseFloor && raw > kNoiseFloor && raw < kNoiseFitHigh && s < kNoiseFitHigh) {
            levels.push_back(f);
            differences.push_back(static_cast<double>(s - f));
        }
    }
    if (levels.size() < 800) {
        return unfitted;
    }
    const auto edges = quantiles(levels, kNoiseBins + 1);
    std::array<std::vector<double>, kNoiseBins> binLevels;
    std::array<std::vector<double>, kNoiseBins> binDifferences;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto u = std::upper_bound(edges.begin(), edges.end(), levels[i]) - edges.begin();
        const auto bin = static_cast<std::size_t>(std::clamp<long>(u - 1, 0, kNoiseBins - 1));
        binLevels[bin].push_back(levels[i]);
        binDifferences[bin].push_back(differences[i]);
    }
    struct Bin {
        double level;
        double variance;
        double count;
    };
    std::vector<Bin> bins;
    std::vector<double> deviations;
    for (std::size_t b = 0; b < kNoiseBins; ++b) {
        if (binLevels[b].size() < 200) {
            continue;
        }
        const double centre = median(binDifferences[b]);
        deviations.clear();
        for (double d : binDifferences[b]) {
            deviations.push_back(std::abs(d - centre));
        }
        // The median absolute deviation: a spread that misregistered pixels do not inflate.
        const double sigma = 1.4826 * median(deviations);
        bins.push_back(
            {median(binLevels[b]), sigma * sigma, static_cast<double>(binLevels[b].size())});
    }
    if (bins.size() < 4) {
        return unfitted;
    }
    // variance = A·level + B, weighted by √count over the modelled variance (the spread of
    // a variance estimate grows with the variance), refined three times.
    std::vector<double> model(bins.size());
    for (std::size_t k = 0; k < bins.size(); ++k) {
        model[k] = std::max(bins[k].variance, 1e-6);
    }
    double a = 0;
    double b = 0;
    std::vector<double> design(bins.size() * 2);
    std::vector<double> targets(bins.size());
    for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < bins.size(); ++k) {
            const double w = std::sqrt(bins[k].count) / model[k];
            design[2 * k] = bins[k].level * w;
            design[2 * k + 1] = w;
            targets[k] = bins[k].variance * w;
        }
        const auto coefficients = solveLeastSquares(design, 2, targets);
        a = coefficients[0];
        b = coefficients[1];
        for (std::size_t k = 0; k < bins.size(); ++k) {
            model[k] = std::max(b + a * bins[k].level, 1e-6);
        }
    }
    // The differences carry both passes' noise; take the long pass's share out.
    const double r = ratio;
    const double alpha = a / (meanNoiseFactor / r + 1.0);
    double beta = b / (meanNoiseFactor / (r * r) + 1.0);
    if (!(alpha >= 0.001 && alpha <= 100 && beta <= 1e7)) {
        return unfitted;
    }
    beta = std::max(beta, 1.0);
    return {static_cast<float>(alpha), static_cast<float>(beta), true};
}

std::vector<float> exposureWeights() {
    std::vector<float> weights(kSampleLevels);
    for (std::size_t v = 0; v < kSampleLevels; ++v) {
        const double x = static_cast<double>(v);
        const double ramp = std::clamp((x - kRampWidth) / kRampWidth, 0.0, 1.0);
        const double b = std::clamp((x - kRollOffStart) / kRollOffWidth, 0.0, 1.0);
        weights[v] = static_cast<float>(ramp * (1.0 - b * b * (3.0 - 2.0 * b)));
    }
    return weights;
}

float mergeBias(const StatisticsSample& sample, const MergeModel& model, double meanNoiseFactor) {
    float longNoise[3];
    for (std::size_t c = 0; c < 3; ++c) {
        longNoise[c] = static_cast<float>(meanNoiseFactor) / (model.ratios[c] * model.ratios[c]);
    }
    std::vector<float> z;
    z.reserve(sample.pixels());
    PixelTerms t;
    for (std::size_t i = 0; i < sample.pixels(); ++i) {
        pixelTerms(&sample.shortRaw[3 * i], &sample.longRaw[3 * i], model, longNoise, t);
        if (t.valid) {
            z.push_back(t.d / std::sqrt(t.v));
        }
    }
    return static_cast<float>(median(z));
}

std::vector<float> boxSum7(std::span<const float> values, int width, int height) {
    if (width <= 0 || height <= 0) {
        return {};
    }
    std::vector<float> out(static_cast<std::size_t>(width) * height);
    std::vector<double> columnSums(static_cast<std::size_t>(width));
    boxSum7Rows(values.data(), width, height, 0, 0, height, columnSums.data(), out.data());
    return out;
}

SampleBlock mergeRows(const SampleBlock& shortBlock, const SampleBlock& longBlock,
                      std::span<const double> noiseFactors, const MergeModel& model, float bias) {
    const int width = shortBlock.width;
    const int height = shortBlock.height;
    if (width <= 0 || height <= 0) {
        return SampleBlock(std::max(width, 0), std::max(height, 0));
    }
    SampleBlock out(width, height);
    const int rowsPerChunk = chunkRows(width);
    const int chunks = (height + rowsPerChunk - 1) / rowsPerChunk;
    const auto w = static_cast<std::size_t>(width);

#pragma omp parallel
    {
        // Squared differences of the chunk's rows and their 3-row halo, and the 7 × 7 sums;
        // the same for the short pass's squared steps (its local detail).
        std::vector<float> squared((static_cast<std::size_t>(rowsPerChunk) + 6) * w);
        std::vector<float> sums(static_cast<std::size_t>(rowsPerChunk) * w);
        std::vector<float> steps((static_cast<std::size_t>(rowsPerChunk) + 6) * w);
        std::vector<float> detailSums(static_cast<std::size_t>(rowsPerChunk) * w);
        std::vector<double> columnSums(w);
        PixelTerms t;
        float longNoise[3];
        auto setRow = [&](int y) {
            const float factor = static_cast<float>(noiseFactors[static_cast<std::size_t>(y)]);
            for (std::size_t c = 0; c < 3; ++c) {
                longNoise[c] = factor / (model.ratios[c] * model.ratios[c]);
            }
        };
#pragma omp for schedule(dynamic, 1)
        for (int chunk = 0; chunk < chunks; ++chunk) {
            const int first = chunk * rowsPerChunk;
            const int last = std::min(height, first + rowsPerChunk);
            const int haloFirst = std::max(0, first - 3);
            const int haloLast = std::min(height, last + 3);
            for (int y = haloFirst; y < haloLast; ++y) {
                setRow(y);
                const uint16_t* s = shortBlock.row(y);
                const uint16_t* l = longBlock.row(y);
                float* d2 = squared.data() + static_cast<std::size_t>(y - haloFirst) * w;
                for (int x = 0; x < width; ++x) {
                    pixelTerms(s + 3 * x, l + 3 * x, model, longNoise, t);
                    d2[x] = t.d * t.d;
                }
                squaredSteps(shortBlock, y,
                             steps.data() + static_cast<std::size_t>(y - haloFirst) * w);
            }
            boxSum7Rows(squared.data(), width, height, haloFirst, first, last - first,
                        columnSums.data(), sums.data());
            boxSum7Rows(steps.data(), width, height, haloFirst, first, last - first,
                        columnSums.data(), detailSums.data());
            for (int y = first; y < last; ++y) {
                setRow(y);
                const uint16_t* s = shortBlock.row(y);
                const uint16_t* l = longBlock.row(y);
                uint16_t* o = out.row(y);
                const float* box = sums.data() + static_cast<std::size_t>(y - first) * w;
                const float* detail = detailSums.data() + static_cast<std::size_t>(y - first) * w;
                // The share of the noise the warp smoothed away: 0 at a whole-pixel shift.
                const float smoothing =
                    std::clamp(1.0f - static_cast<float>(noiseFactors[static_cast<std::size_t>(y)]),
                               0.0f, 1.0f);
                for (int x = 0; x < width; ++x) {
                    pixelTerms(s + 3 * x, l + 3 * x, model, longNoise, t);
                    // Confidence in the long pass: 1 while the difference is what the noise
                    // explains (pixel by pixel and over the neighbourhood), falling to 0
                    // where the passes disagree — a misregistered edge or a moved speck.
                    float confidence = 1.0f;
                    if (t.valid) {
                        const float deviation =
                            std::abs(t.d / std::sqrt(std::max(t.v, 1e-12f)) - bias);
                        const float c1 = deviation <= 5.0f  ? 1.0f
                                         : deviation < 8.0f ? (8.0f - deviation) / 3.0f
                                                            : 0.0f;
                        const float e = t.v + (0.005f * t.level) * (0.005f * t.level);
                        const float c2 = (3.0f - box[x] / 49.0f / std::max(e, 1e-12f)) / 1.5f;
                        confidence = std::min(c1, std::clamp(c2, 0.0f, 1.0f));
                    }
                    // The long pass's interpolation error at the short pass's detail here; the
                    // steps the short pass's noise explains (4 of its variances) are no detail.
                    const float noiseSteps =
                        4.0f / 3.0f *
                        (t.channel[0].varShort + t.channel[1].varShort + t.channel[2].varShort);
                    const float interpolation = kInterpolationError * smoothing *
                                                std::max(detail[x] / 49.0f - noiseSteps, 0.0f);
                    for (int c = 0; c < 3; ++c) {
                        const ChannelTerms& ct = t.channel[c];
                        const float sv = s[3 * x + c];
                        float value;
                        if (ct.shortWeight + ct.longWeight <= 1e-6f) {
                            // Neither pass is trusted here. Where the long pass clipped,
                            // the short one is all there is: its level stands, even in its
                            // noise (black would be a level neither pass measured).
                            if (sv >= kNoiseFitHigh || l[3 * x + c] > 52427) {
                                value = sv;
                            } else {
                                value = std::max(sv, ct.mapped);
                            }
                        } else {
                            const float a = ct.shortWeight / std::max(ct.varShort, 1e-12f);
                            const float b =
                                ct.longWeight / std::max(ct.varLong + interpolation, 1e-12f);
                            const float fused = (a * sv + b * ct.mapped) / std::max(a + b, 1e-12f);
                            value = confidence * fused +
                                    (1.0f - confidence) *
                                        (ct.shortWeight * sv + (1.0f - ct.shortWeight) * fused);
                        }
                        o[3 * x + c] = toSample(value);
                    }
                }
            }
        }
    }
    return out;
}

std::vector<double> quantiles(std::vector<double> values, int count) {
    std::vector<double> out;
    if (values.empty() || count <= 0) {
        return out;
    }
    std::sort(values.begin(), values.end());
    const double last = static_cast<double>(values.size() - 1);
    for (int i = 0; i < count; ++i) {
        const double position = count == 1 ? 0.0 : last * i / (count - 1);
        const auto lo = static_cast<std::size_t>(std::floor(position));
        const std::size_t hi = std::min(lo + 1, values.size() - 1);
        const double t = position - static_cast<double>(lo);
        out.push_back(values[lo] + t * (values[hi] - values[lo]));
    }
    return out;
}

std::vector<double> logspace(double first, double last, int count) {
    std::vector<double> out = linspace(std::log(first), std::log(last), count);
    for (double& v : out) {
        v = std::exp(v);
    }
    if (!out.empty()) {
        out.front() = first;
        out.back() = last;
    }
    return out;
}

MergeResult mergeExposures(const SampleBlock& shortBlock, const SampleBlock& longBlock,
                           std::span<const double> noiseFactors, double r0) {
    const std::size_t samples = SampleBlock::sampleCount(shortBlock.width, shortBlock.height);
    if (shortBlock.width != longBlock.width || shortBlock.height != longBlock.height ||
        shortBlock.samples.size() != samples || longBlock.samples.size() != samples) {
        throw ScannerError::scan(
            "Exposure merge: the passes differ in size (" + std::to_string(shortBlock.width) +
            " x " + std::to_string(shortBlock.height) + " and " + std::to_string(longBlock.width) +
            " x " + std::to_string(longBlock.height) + ")");
    }
    if (noiseFactors.size() != static_cast<std::size_t>(shortBlock.height)) {
        throw ScannerError::scan("Exposure merge: " + std::to_string(noiseFactors.size()) +
                                 " noise factors for " + std::to_string(shortBlock.height) +
                                 " rows");
    }
    const StatisticsSample sample = statisticsSample(shortBlock, longBlock);
    const auto initial = initialRatios(sample, r0);
    const double meanNoise = meanOf(noiseFactors);

    MergeModel model;
    MergeResult result;
    for (std::size_t c = 0; c < 3; ++c) {
        ChannelCurve curve = channelCurve(sample, static_cast<int>(c), initial[c]);
        model.ratios[c] = curve.ratio;
        model.curves[c] = std::move(curve.curve);
    }
    for (std::size_t c = 0; c < 3; ++c) {
        const NoiseModel noise =
            fitNoiseModel(sample, static_cast<int>(c), model.curves[c], model.ratios[c], meanNoise);
        model.alphas[c] = noise.alpha;
        model.betas[c] = noise.beta;
        result.fitted[c] = noise.fitted;
    }
    model.weights = exposureWeights();
    result.bias = mergeBias(sample, model, meanNoise);
    result.block = mergeRows(shortBlock, longBlock, noiseFactors, model, result.bias);
    result.ratios = model.ratios;
    result.alphas = model.alphas;
    result.betas = model.betas;
    return result;
}

}  // namespace lumivex
