/*
 * Checks the transforms against a slow long double DFT that serves as the reference, and checks
 * the plans behind them for factor order, twiddle values and caching. Inputs come from seeded
 * random values, and the transforms overwrite their separate real and imaginary arrays, so the
 * tests copy the input first wherever they need it later. The complex 2D transform is checked
 * against the direct reference, and then becomes the reference for the real-input version. No
 * direction divides by the length, so a round trip returns the input times the number of elements.
 */
#include "pipeline/exposure/fft_plan.h"

#include <gtest/gtest.h>

#include <complex>
#include <numbers>
#include <random>
#include <thread>

#include "base/scanner_error.h"

namespace lumivex {
namespace {

using Complex = std::complex<long double>;

// Quadratic sum over all input and output pairs. The two directions differ only in the sign of the
// exponent and neither is scaled, so results compare with fft without a factor.
std::vector<Complex> directDft(const std::vector<Complex>& x, bool inverse) {
    const std::size_t n = x.size();
    std::vector<Complex> out(n);
    const long double sign = inverse ? 1.0L : -1.0L;
    for (std::size_t k = 0; k < n; ++k) {
        Complex sum = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // Reducing j·k modulo n keeps the angle below one full turn, so rounding does not grow
            // with the indices. For n = 8, j = 3, k = 5 the product 15 becomes 7, which is the
            // same point on the circle.
            const long double angle = sign * 2.0L * std::numbers::pi_v<long double> *
                                      static_cast<long double>((j * k) % n) / n;
            sum += x[j] * Complex(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

// The seed makes a failure repeatable. The tolerances in the tests are sized for this range of
// ±1000.
std::vector<double> randomValues(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
    std::vector<double> v(n);
    for (auto& x : v) {
        x = dist(rng);
    }
    return v;
}

TEST(NextSmooth235, FindsTheNextLengthWithFactorsTwoThreeAndFive) {
    // Zero and negative lengths give 1, and a length that already qualifies is returned unchanged,
    // such as 1152 = 2^7·3^2. From 1025 the next match is 1080 = 2^3·3^3·5.
    const std::vector<std::pair<int, int>> cases = {
        {-5, 1},  {0, 1},    {1, 1},       {2, 2},       {7, 8},       {11, 12},
        {49, 50}, {97, 100}, {1025, 1080}, {1152, 1152}, {4097, 4320},
    };
    for (auto [n, expected] : cases) {
        EXPECT_EQ(nextSmooth235(n), expected) << "n = " << n;
    }
}

TEST(FFTPlan, FactorsInRadixOrderWithTheRemainderLast) {
    // Fours are taken out first, so at most one 2 follows, then threes and fives. Whatever is left
    // stays one factor even if it is composite: 49 is not split into 7·7, and 858 ends in 143.
    const std::vector<std::pair<int, std::vector<int>>> cases = {
        {1080, {4, 2, 3, 3, 3, 5}},
        {14, {2, 7}},
        {1, {}},
        {49, {49}},
        {750, {2, 3, 5, 5, 5}},
        {4096, {4, 4, 4, 4, 4, 4}},
        {2 * 3 * 11 * 13, {2, 3, 143}},
    };
    for (const auto& [n, factors] : cases) {
        EXPECT_EQ(FFTPlan(n).factors(), factors) << "n = " << n;
    }
    const FFTPlan plan(8);
    // Entry 2 of 8 is a quarter turn in the forward, negative direction. The cosine is about 6e-17
    // rather than 0, and this comparison allows only 4 ulps, so a table entry rounded to zero
    // would fail.
    EXPECT_DOUBLE_EQ(plan.cosT()[2], std::cos(-std::numbers::pi / 2));
    EXPECT_NEAR(plan.sinT()[2], -1.0, 1e-15);
    EXPECT_THROW(FFTPlan(0), ScannerError);
}

TEST(FFTPlan, CacheHandsEveryThreadTheSamePlan) {
    const FFTPlan* seen[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread writes only its own slot, and t is captured by value because the loop goes
        // on changing it. The slots are read only after the joins.
        threads.emplace_back([&seen, t] { seen[t] = &fftPlan(360); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const FFTPlan* plan : seen) {
        // Asking again from the main thread also requires that the plan has not moved since the
        // threads fetched it.
        EXPECT_EQ(plan, &fftPlan(360));
    }
    EXPECT_EQ(fftPlan(360).n(), 360);
    EXPECT_NE(&fftPlan(360), &fftPlan(361));
}

TEST(Fft, MatchesADirectTransformInBothDirections) {
    // Pure radices, mixed radices, primes handled as a leftover factor, a square, and the
    // odd and even padded sides the registration's tiles and crops use.
    for (int n : {1, 2, 3, 4, 5, 8, 12, 14, 30, 49, 97, 120, 210, 360, 128, 135, 384, 405}) {
        const FFTPlan& plan = fftPlan(n);
        for (bool inverse : {false, true}) {
            // Different seeds keep the real and imaginary parts from being equal, which could hide
            // a mix-up of the two.
            auto re = randomValues(static_cast<std::size_t>(n), 17u + static_cast<unsigned>(n));
            auto im = randomValues(static_cast<std::size_t>(n), 91u + static_cast<unsigned>(n));
            std::vector<Complex> x(re.size());
            for (std::size_t i = 0; i < x.size(); ++i) {
                x[i] = Complex(re[i], im[i]);
            }
            const auto expected = directDft(x, inverse);
            fft(re, im, inverse, plan);
            // Largest error over all bins. The limit below grows with n·log2(n), and the maximum
            // with 1 keeps it above zero for n = 1, where the logarithm is 0.
            double worst = 0;
            for (std::size_t i = 0; i < x.size(); ++i) {
                worst = std::max(
                    worst, static_cast<double>(std::abs(Complex(re[i], im[i]) - expected[i])));
            }
            // Sums of n terms of up to 1000: a few ulps of n·1000.
            EXPECT_LT(worst, 1e-12 * 1000.0 * n * std::max(1.0, std::log2(n)))
                << "n = " << n << (inverse ? " inverse" : " forward");
        }
    }
}

TEST(Fft, ForwardThenInverseScalesByTheLength) {
    for (int n : {1, 6, 7, 16, 45, 100, 1080}) {
        const auto re0 = randomValues(static_cast<std::size_t>(n), 5u);
        const auto im0 = randomValues(static_cast<std::size_t>(n), 6u);
        auto re = re0;
        auto im = im0;
        fft(re, im, false, fftPlan(n));
        fft(re, im, true, fftPlan(n));
        for (std::size_t i = 0; i < re.size(); ++i) {
            // The tolerance grows with n because the expected values do: at n = 1080 they reach
            // about 1.08 million and the limit is about 0.001.
            ASSERT_NEAR(re[i], re0[i] * n, 1e-9 * n * 1000) << "n = " << n << " i = " << i;
            ASSERT_NEAR(im[i], im0[i] * n, 1e-9 * n * 1000) << "n = " << n << " i = " << i;
        }
    }
}

TEST(Fft, RejectsArraysOfTheWrongLength) {
    // Only the real array is short, so checking the imaginary one alone would not be enough.
    std::vector<double> re(7), im(8);
    EXPECT_THROW(fft(re, im, false, fftPlan(8)), ScannerError);
    // The two arrays agree with each other but hold 12 values where 5 × 3 needs 15.
    std::vector<double> a(12), b(12);
    EXPECT_THROW(fft2D(a, b, 5, 3, false), ScannerError);
}

TEST(Fft2D, MatchesTheSeparableDirectTransform) {
    struct Case {
        int rows;
        int columns;
    };
    for (Case c : {Case{6, 10}, Case{7, 1}, Case{1, 9}, Case{15, 14}, Case{300, 256}}) {
        const std::size_t count = static_cast<std::size_t>(c.rows) * c.columns;
        auto re = randomValues(count, 3u);
        auto im = randomValues(count, 4u);
        // A point at (r0, c0) transforms to e^(−2πi(u·r0/R + v·c0/C)); add it to the noise
        // and check that the transform is linear and puts the phase ramp on the right axes.
        std::vector<double> pointRe(count, 0.0), pointIm(count, 0.0);
        // A third of the rows and half of the columns give the two axes different phase steps, so
        // swapped axes show up. For 6 × 10 the point is at row 2, column 5, index 25.
        const int r0 = c.rows / 3;
        const int c0 = c.columns / 2;
        pointRe[static_cast<std::size_t>(r0) * c.columns + c0] = 1.0;
        fft2D(pointRe, pointIm, c.rows, c.columns, false);
        for (int u = 0; u < c.rows; ++u) {
            for (int v = 0; v < c.columns; ++v) {
                const double angle = -2 * std::numbers::pi *
                                     (static_cast<double>(u) * r0 / c.rows +
                                      static_cast<double>(v) * c0 / c.columns);
                const std::size_t i = static_cast<std::size_t>(u) * c.columns + v;
                ASSERT_NEAR(pointRe[i], std::cos(angle), 1e-9) << u << "," << v;
                ASSERT_NEAR(pointIm[i], std::sin(angle), 1e-9) << u << "," << v;
            }
        }
        if (count > 5000) {
            continue;  // the direct reference below is quadratic
        }
        // Direct: rows, then columns, each by the reference DFT.
        std::vector<Complex> x(count);
        for (std::size_t i = 0; i < count; ++i) {
            x[i] = Complex(re[i], im[i]);
        }
        for (int r = 0; r < c.rows; ++r) {
            std::vector<Complex> row(x.begin() + r * c.columns, x.begin() + (r + 1) * c.columns);
            const auto t = directDft(row, true);
            std::copy(t.begin(), t.end(), x.begin() + r * c.columns);
        }
        // This pass must read the values the row pass has already transformed. Columns are not
        // contiguous, so each is gathered, transformed and scattered back.
        for (int col = 0; col < c.columns; ++col) {
            std::vector<Complex> column(static_cast<std::size_t>(c.rows));
            for (int r = 0; r < c.rows; ++r) {
                column[static_cast<std::size_t>(r)] =
                    x[static_cast<std::size_t>(r) * c.columns + col];
            }
            const auto t = directDft(column, true);
            for (int r = 0; r < c.rows; ++r) {
                x[static_cast<std::size_t>(r) * c.columns + col] = t[static_cast<std::size_t>(r)];
            }
        }
        // The noise tests the inverse direction, while the point above tested the forward one.
        fft2D(re, im, c.rows, c.columns, true);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_NEAR(re[i], static_cast<double>(x[i].real()), 1e-7)
                << c.rows << "x" << c.columns;
            ASSERT_NEAR(im[i], static_cast<double>(x[i].imag()), 1e-7)
                << c.rows << "x" << c.columns;
        }
    }
}

TEST(Fft2DReal, IsTheHalfOfTheComplexTransformAndInvertsIt) {
    // Odd and even sides (rows are paired, so an odd count leaves one row alone), a single
    // row or column, and the shapes of the registration's tiles and reduced images. One
    // workspace serves every size, as a tile loop uses it.
    struct Case {
        int rows;
        int columns;
        FFTThreads threads;
    };
    // Sizes both grow and shrink from case to case, so results must not depend on what an earlier
    // transform left in here.
    FFTWorkspace workspace;
    for (Case c :
         {Case{6, 10, FFTThreads::one}, Case{7, 9, FFTThreads::one}, Case{1, 9, FFTThreads::one},
          Case{7, 1, FFTThreads::one}, Case{15, 14, FFTThreads::one},
          Case{135, 128, FFTThreads::one}, Case{384, 384, FFTThreads::one},
          Case{720, 1080, FFTThreads::all}, Case{81, 49, FFTThreads::all}}) {
        const std::size_t count = static_cast<std::size_t>(c.rows) * c.columns;
        const auto image = randomValues(count, 21u + static_cast<unsigned>(c.rows));
        auto fullRe = image;
        std::vector<double> fullIm(count, 0.0);
        fft2D(fullRe, fullIm, c.rows, c.columns, false);

        // The spectrum of a real image is conjugate symmetric, so the remaining columns follow
        // from these.
        const int half = halfSpectrumColumns(c.columns);
        const std::size_t halfCount = static_cast<std::size_t>(c.rows) * half;
        // Filling with −1 makes an element the transform fails to write show up as an error. The
        // output of the inverse below is prefilled for the same reason.
        std::vector<double> re(halfCount, -1.0), im(halfCount, -1.0);
        fft2DReal(image, c.rows, c.columns, re, im, workspace, c.threads);
        double worst = 0;
        double largest = 0;
        for (int u = 0; u < c.rows; ++u) {
            for (int v = 0; v < half; ++v) {
                // The same bin has two indices, because rows of the half spectrum are packed at
                // their own shorter width.
                const std::size_t h = static_cast<std::size_t>(u) * half + v;
                const std::size_t f = static_cast<std::size_t>(u) * c.columns + v;
                worst = std::max({worst, std::abs(re[h] - fullRe[f]), std::abs(im[h] - fullIm[f])});
                largest = std::max(largest, std::hypot(fullRe[f], fullIm[f]));
            }
        }
        // The limit is relative to the largest magnitude in the compared half, since single bins
        // can be close to zero.
        EXPECT_LT(worst, 1e-13 * largest) << c.rows << "x" << c.columns;

        std::vector<double> back(count, -1.0);
        fft2DRealInverse(re, im, c.rows, c.columns, back, workspace, c.threads);
        double worstBack = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // The inverse returns the image times rows × columns, so 6 × 10 divides by 60.
            worstBack =
                std::max(worstBack, std::abs(back[i] / static_cast<double>(count) - image[i]));
        }
        // Values up to 1000: a few ulps of 1000 per stage.
        EXPECT_LT(worstBack, 1e-10) << c.rows << "x" << c.columns;
    }
}

TEST(Fft2D, OneThreadAndAllThreadsAgreeExactly) {
    const int rows = 360;
    const int columns = 270;
    const std::size_t count = static_cast<std::size_t>(rows) * columns;
    const auto re0 = randomValues(count, 8u);
    const auto im0 = randomValues(count, 9u);
    auto re1 = re0, im1 = im0, re2 = re0, im2 = im0;
    FFTWorkspace workspace;
    // Both runs share the workspace, so the second starts with the scratch data of the first. The
    // comparison has no tolerance: splitting the work across threads must not change the order of
    // any floating-point operations that affects rounding.
    fft2D(re1, im1, rows, columns, true, workspace, FFTThreads::one);
    fft2D(re2, im2, rows, columns, true, workspace, FFTThreads::all);
    EXPECT_EQ(re1, re2);
    EXPECT_EQ(im1, im2);
}

}  // namespace
}  // namespace lumivex
