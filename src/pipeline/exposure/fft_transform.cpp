// The transforms of fft_plan.h: the butterfly stages, and the 1-D, 2-D and real 2-D drivers
// that feed them.
// Products and sums fused into one instruction where the processor has it: faster, and no less
// accurate.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=fast")
#endif

#include <algorithm>
#include <string>
#include <utility>

#include "base/scanner_error.h"
#include "pipeline/exposure/fft_plan.h"
#include "pipeline/exposure/loop_hints.h"

namespace lumivex {
namespace {

// One stage over `batch` interleaved sequences: value t of element e of the stage's input
// is x[e·chunk + t]. A stage of radix p reads element q + r·m (r < p) of every chunk and
// writes element p·q + r, the r-th output of the p-point DFT turned by W_L^(r·q); all the
// values of one chunk share that twiddle, so the inner loops run over contiguous memory with
// the twiddle held in a register.
struct StageData {
    // Input and output must be separate arrays: a stage writes its results in another order than
    // it reads, and the butterflies declare their pointers __restrict.
    const double* xr;
    const double* xi;
    double* yr;
    double* yi;
    std::size_t m;      // length / radix
    std::size_t chunk;  // values that share a twiddle: the stride so far × batch
    // Both pointers already include the stage's twiddleOffset, so a kernel of radix p finds
    // W_L^(r·q) at (p − 1)·q + r − 1. Nothing is stored for r = 0, whose factor is 1.
    const double* twCos;
    const double* twSin;
};

// (re + i·im)·(c + i·s)
inline void rotate(double re, double im, double c, double s, double& outRe, double& outIm) {
    // The inputs arrive by value, so the outputs may be the very variables they were read from;
    // radixAny relies on this. Example: (1 + 2i)·(0 − i) gives 1·0 − 2·(−1) = 2 and 1·(−1) + 2·0 =
    // −1, that is 2 − i.
    outRe = re * c - im * s;
    outIm = re * s + im * c;
}

// The tables hold forward twiddles. The inverse needs their conjugates, which differ just in the
// sign of the sine, so one plan serves both directions. The direction is a template parameter,
// which keeps the choice out of the inner loops.
template <bool Inverse>
inline double twiddleSin(const double* sinT, std::size_t i) {
    return Inverse ? -sinT[i] : sinT[i];
}

// Output 0 is the sum of the two inputs and output 1 their difference turned by W_L^q. For n = 6
// and one sequence, the first stage has m = 3 and S = 1: q = 1 reads elements 1 and 4 and writes
// elements 2 and 3. This reordering at every stage is what leaves the final result in natural
// order.
template <bool Inverse>
[[gnu::always_inline]] inline void radix2(const StageData& d) {
    const std::size_t m = d.m;
    const std::size_t S = d.chunk;
    for (std::size_t q = 0; q < m; ++q) {
        const double c1 = d.twCos[q];
        const double s1 = twiddleSin<Inverse>(d.twSin, q);
        const double* __restrict a0r = d.xr + S * q;
        const double* __restrict a0i = d.xi + S * q;
        // The two inputs of a butterfly lie half the array apart, S·m values, while its two
        // outputs are neighbouring chunks.
        const double* __restrict a1r = a0r + S * m;
        const double* __restrict a1i = a0i + S * m;
        double* __restrict b0r = d.yr + S * 2 * q;
        double* __restrict b0i = d.yi + S * 2 * q;
        double* __restrict b1r = b0r + S;
        double* __restrict b1i = b0i + S;
        // The chunks read and written never overlap.
        LUMIVEX_INDEPENDENT_ITERATIONS
        for (std::size_t t = 0; t < S; ++t) {
            b0r[t] = a0r[t] + a1r[t];
            b0i[t] = a0i[t] + a1i[t];
            rotate(a0r[t] - a1r[t], a0i[t] - a1i[t], c1, s1, b1r[t], b1i[t]);
        }
    }
}

// Inputs 1 and 2 enter through their sum and difference, because their DFT factors are complex
// conjugates of each other. Outputs 1 and 2 then share all their products and differ in one sign.
template <bool Inverse>
[[gnu::always_inline]] inline void radix3(const StageData& d) {
    const std::size_t m = d.m;
    const std::size_t S = d.chunk;
    // The DFT's ±i·sin(2π/3), signed for the direction.
    constexpr double kSin = Inverse ? -0.86602540378443864676 : 0.86602540378443864676;
    for (std::size_t q = 0; q < m; ++q) {
        // Two twiddles per q, for r = 1 and r = 2. In the first stage of n = 15, q = 2 reads
        // entries 4 and 5, which are W_15^2 and W_15^4.
        const double c1 = d.twCos[2 * q];
        const double s1 = twiddleSin<Inverse>(d.twSin, 2 * q);
        const double c2 = d.twCos[2 * q + 1];
        const double s2 = twiddleSin<Inverse>(d.twSin, 2 * q + 1);
        const double* __restrict a0r = d.xr + S * q;
        const double* __restrict a0i = d.xi + S * q;
        const double* __restrict a1r = a0r + S * m;
        const double* __restrict a1i = a0i + S * m;
        const double* __restrict a2r = a1r + S * m;
        const double* __restrict a2i = a1i + S * m;
        double* __restrict b0r = d.yr + S * 3 * q;
        double* __restrict b0i = d.yi + S * 3 * q;
        double* __restrict b1r = b0r + S;
        double* __restrict b1i = b0i + S;
        double* __restrict b2r = b1r + S;
        double* __restrict b2i = b1i + S;
        // The chunks read and written never overlap.
        LUMIVEX_INDEPENDENT_ITERATIONS
        for (std::size_t t = 0; t < S; ++t) {
            const double sr = a1r[t] + a2r[t];
            const double si = a1i[t] + a2i[t];
            const double dr = a1r[t] - a2r[t];
            const double di = a1i[t] - a2i[t];
            // cos(2π/3) and cos(4π/3) are both −1/2, so this midpoint is common to outputs 1 and
            // 2.
            const double mr = a0r[t] - 0.5 * sr;
            const double mi = a0i[t] - 0.5 * si;
            b0r[t] = a0r[t] + sr;
            b0i[t] = a0i[t] + si;
            // Subtracting i·kSin·(dr + i·di) adds kSin·di to the real part and takes kSin·dr from
            // the imaginary part. The inverse reaches the opposite signs through the sign of kSin.
            rotate(mr + kSin * di, mi - kSin * dr, c1, s1, b1r[t], b1i[t]);
            rotate(mr - kSin * di, mi + kSin * dr, c2, s2, b2r[t], b2i[t]);
        }
    }
}

// A 4-point DFT has just the factors ±1 and ±i, so before the twiddles it costs additions and
// swaps of real and imaginary parts, with no multiplication. This is the work saved by taking
// factors of 4 ahead of factors of 2.
template <bool Inverse>
[[gnu::always_inline]] inline void radix4(const StageData& d) {
    const std::size_t m = d.m;
    const std::size_t S = d.chunk;
    for (std::size_t q = 0; q < m; ++q) {
        // Three twiddles per q, in the order r = 1, 2, 3. The outputs below are written in that
        // same order, so output r must be paired with twiddle r.
        const double c1 = d.twCos[3 * q];
        const double s1 = twiddleSin<Inverse>(d.twSin, 3 * q);
        const double c2 = d.twCos[3 * q + 1];
        const double s2 = twiddleSin<Inverse>(d.twSin, 3 * q + 1);
        const double c3 = d.twCos[3 * q + 2];
        const double s3 = twiddleSin<Inverse>(d.twSin, 3 * q + 2);
        const double* __restrict a0r = d.xr + S * q;
        const double* __restrict a0i = d.xi + S * q;
        const double* __restrict a1r = a0r + S * m;
        const double* __restrict a1i = a0i + S * m;
        const double* __restrict a2r = a1r + S * m;
        const double* __restrict a2i = a1i + S * m;
        const double* __restrict a3r = a2r + S * m;
        const double* __restrict a3i = a2i + S * m;
        double* __restrict b0r = d.yr + S * 4 * q;
        double* __restrict b0i = d.yi + S * 4 * q;
        double* __restrict b1r = b0r + S;
        double* __restrict b1i = b0i + S;
        double* __restrict b2r = b1r + S;
        double* __restrict b2i = b1i + S;
        double* __restrict b3r = b2r + S;
        double* __restrict b3i = b2i + S;
        // The chunks read and written never overlap.
        LUMIVEX_INDEPENDENT_ITERATIONS
        for (std::size_t t = 0; t < S; ++t) {
            // t0 and t1 combine the even inputs 0 and 2, t2 and t3 the odd inputs 1 and 3. Outputs
            // 0 and 2 are t0 ± t2, outputs 1 and 3 are t1 ± t3.
            const double t0r = a0r[t] + a2r[t];
            const double t0i = a0i[t] + a2i[t];
            const double t1r = a0r[t] - a2r[t];
            const double t1i = a0i[t] - a2i[t];
            const double t2r = a1r[t] + a3r[t];
            const double t2i = a1i[t] + a3i[t];
            // (a1 − a3)·(−i) forward, ·(+i) inverse.
            const double dr = a1r[t] - a3r[t];
            const double di = a1i[t] - a3i[t];
            const double t3r = Inverse ? -di : di;
            const double t3i = Inverse ? dr : -dr;
            // Traced forward with inputs 0, 1, 0, 0 and twiddles of 1: t0 = t1 = 0, t2 = 1, dr = 1
            // and di = 0, so t3 = −i. The outputs are 1, −i, −1, i, the powers of −i as the DFT of
            // a unit at position 1 requires.
            b0r[t] = t0r + t2r;
            b0i[t] = t0i + t2i;
            rotate(t1r + t3r, t1i + t3i, c1, s1, b1r[t], b1i[t]);
            rotate(t0r - t2r, t0i - t2i, c2, s2, b2r[t], b2i[t]);
            rotate(t1r - t3r, t1i - t3i, c3, s3, b3r[t], b3i[t]);
        }
    }
}

// Inputs 1 and 4, and inputs 2 and 3, have conjugate DFT factors. Their sums therefore meet
// cosines alone and their differences sines alone, and each pair of outputs (1 with 4, 2 with 3)
// reuses the same p and q.
template <bool Inverse>
[[gnu::always_inline]] inline void radix5(const StageData& d) {
    const std::size_t m = d.m;
    const std::size_t S = d.chunk;
    constexpr double kC1 = 0.30901699437494742410;   // cos 2π/5
    constexpr double kC2 = -0.80901699437494742410;  // cos 4π/5
    // sin 2π/5 and sin 4π/5, signed for the direction.
    constexpr double kS1 = Inverse ? -0.95105651629515357212 : 0.95105651629515357212;
    constexpr double kS2 = Inverse ? -0.58778525229247312917 : 0.58778525229247312917;
    for (std::size_t q = 0; q < m; ++q) {
        // The four twiddles of this q are copied into locals ahead of the loop over t, so the loop
        // does not have to reload them from the table after each store.
        double c[4];
        double s[4];
        for (int r = 0; r < 4; ++r) {
            c[r] = d.twCos[4 * q + r];
            s[r] = twiddleSin<Inverse>(d.twSin, 4 * q + r);
        }
        const double* __restrict a0r = d.xr + S * q;
        const double* __restrict a0i = d.xi + S * q;
        const double* __restrict a1r = a0r + S * m;
        const double* __restrict a1i = a0i + S * m;
        const double* __restrict a2r = a1r + S * m;
        const double* __restrict a2i = a1i + S * m;
        const double* __restrict a3r = a2r + S * m;
        const double* __restrict a3i = a2i + S * m;
        const double* __restrict a4r = a3r + S * m;
        const double* __restrict a4i = a3i + S * m;
        double* __restrict b0r = d.yr + S * 5 * q;
        double* __restrict b0i = d.yi + S * 5 * q;
        double* __restrict b1r = b0r + S;
        double* __restrict b1i = b0i + S;
        double* __restrict b2r = b1r + S;
        double* __restrict b2i = b1i + S;
        double* __restrict b3r = b2r + S;
        double* __restrict b3i = b2i + S;
        double* __restrict b4r = b3r + S;
        double* __restrict b4i = b3i + S;
        // The chunks read and written never overlap.
        LUMIVEX_INDEPENDENT_ITERATIONS
        for (std::size_t t = 0; t < S; ++t) {
            const double x0r = a0r[t];
            const double x0i = a0i[t];
            const double s1r = a1r[t] + a4r[t];
            const double s1i = a1i[t] + a4i[t];
            const double d1r = a1r[t] - a4r[t];
            const double d1i = a1i[t] - a4i[t];
            const double s2r = a2r[t] + a3r[t];
            const double s2i = a2i[t] + a3i[t];
            const double d2r = a2r[t] - a3r[t];
            const double d2i = a2i[t] - a3i[t];
            // y1,4 = p1 ∓ i·q1 and y2,3 = p2 ∓ i·q2 (upper sign forward).
            const double p1r = x0r + kC1 * s1r + kC2 * s2r;
            const double p1i = x0i + kC1 * s1i + kC2 * s2i;
            // Output 2 needs the cosines of 4π/5 and 8π/5. The latter equals cos 2π/5, so the two
            // constants simply change places against p1.
            const double p2r = x0r + kC2 * s1r + kC1 * s2r;
            const double p2i = x0i + kC2 * s1i + kC1 * s2i;
            const double q1r = kS1 * d1r + kS2 * d2r;
            const double q1i = kS1 * d1i + kS2 * d2i;
            // The minus sign comes from sin 8π/5 = −sin 2π/5.
            const double q2r = kS2 * d1r - kS1 * d2r;
            const double q2i = kS2 * d1i - kS1 * d2i;
            b0r[t] = x0r + s1r + s2r;
            b0i[t] = x0i + s1i + s2i;
            // Taking i·q away from p adds q's imaginary part to the real part and subtracts q's
            // real part from the imaginary part. Outputs 3 and 4 are the mirror images of 2 and 1,
            // with both signs reversed.
            rotate(p1r + q1i, p1i - q1r, c[0], s[0], b1r[t], b1i[t]);
            rotate(p2r + q2i, p2i - q2r, c[1], s[1], b2r[t], b2i[t]);
            rotate(p2r - q2i, p2i + q2r, c[2], s[2], b3r[t], b3i[t]);
            rotate(p1r - q1i, p1i + q1r, c[3], s[3], b4r[t], b4i[t]);
        }
    }
}

// Any other radix p: y_r = Σ_j x_j · e^(∓2πi·j·r/p), summed directly, then turned.
template <bool Inverse>
[[gnu::always_inline]] inline void radixAny(const StageData& d, std::size_t p,
                                            const double* rootCos, const double* rootSin) {
    // The direct sum takes p passes over the input for each of the p outputs, so the cost of this
    // stage grows with p times the data size. The plan puts the leftover factor last, where length
    // equals radix and m is therefore 1.
    const std::size_t m = d.m;
    const std::size_t S = d.chunk;
    for (std::size_t q = 0; q < m; ++q) {
        for (std::size_t r = 0; r < p; ++r) {
            double* __restrict br = d.yr + S * (p * q + r);
            double* __restrict bi = d.yi + S * (p * q + r);
            // The output holds leftovers of an earlier stage or block, and the sum below
            // accumulates into it, so it has to start from zero.
            std::fill(br, br + S, 0.0);
            std::fill(bi, bi + S, 0.0);
            for (std::size_t j = 0; j < p; ++j) {
                // The roots repeat with period p, so the exponent is reduced to fit the table of p
                // entries. For p = 7, j = 4 and r = 2 the product 8 uses root 1.
                const std::size_t k = (j * r) % p;
                const double c = rootCos[k];
                const double s = twiddleSin<Inverse>(rootSin, k);
                const double* __restrict ar = d.xr + S * (q + j * m);
                const double* __restrict ai = d.xi + S * (q + j * m);
                // The chunks read and written never overlap.
                LUMIVEX_INDEPENDENT_ITERATIONS
                for (std::size_t t = 0; t < S; ++t) {
                    br[t] += ar[t] * c - ai[t] * s;
                    bi[t] += ar[t] * s + ai[t] * c;
                }
            }
            // Output 0 has twiddle 1 and no table entry. Without this exit the index r − 1 below
            // would point at the entry before this q's group.
            if (r == 0) {
                continue;
            }
            const double c = d.twCos[(p - 1) * q + r - 1];
            const double s = twiddleSin<Inverse>(d.twSin, (p - 1) * q + r - 1);
            // The chunks read and written never overlap.
            LUMIVEX_INDEPENDENT_ITERATIONS
            for (std::size_t t = 0; t < S; ++t) {
                rotate(br[t], bi[t], c, s, br[t], bi[t]);
            }
        }
    }
}

// The kernels and this dispatcher are forced inline so that their loops are compiled inside
// stockham, once for each of its target clones. Left as separate functions they would be built for
// the baseline processor alone.
template <bool Inverse>
[[gnu::always_inline]] inline void runStage(const FFTPlan& plan, const FFTPlan::Stage& stage,
                                            const StageData& d) {
    switch (stage.radix) {
        case 2:
            return radix2<Inverse>(d);
        case 3:
            return radix3<Inverse>(d);
        case 4:
            return radix4<Inverse>(d);
        case 5:
            return radix5<Inverse>(d);
        default:
            // A radix that reaches this case is the leftover factor of the plan, because the
            // constructor divides out 4, 2, 3 and 5 completely. The root tables, which are built
            // for that factor, therefore have the matching length p.
            return radixAny<Inverse>(d, static_cast<std::size_t>(stage.radix),
                                     plan.rootCos().data(), plan.rootSin().data());
    }
}

// A borrowed pair of arrays for real and imaginary parts; the memory belongs to a workspace, a
// vector or the caller's spans.
struct Buffers {
    double* re;
    double* im;
};

// Transforms `batch` interleaved sequences of length plan.n(), value t of element e at
// [e·batch + t], held in `data`; `spare` is as large and is overwritten. Returns the pair
// that holds the result (the stages alternate between the two).
[[gnu::target_clones("arch=x86-64-v3", "default")]] Buffers stockham(const FFTPlan& plan,
                                                                     bool inverse, Buffers data,
                                                                     Buffers spare,
                                                                     std::size_t batch) {
    // At the start of each stage chunk · stage.length equals n · batch, the size of the array. For
    // n = 60 and batch 4, chunk runs through 4, 16 and 48 while length runs through 60, 15 and 5.
    // Length 1 has no stages, and its input is returned untouched.
    std::size_t chunk = batch;
    for (const FFTPlan::Stage& stage : plan.stages()) {
        const StageData d{data.re,
                          data.im,
                          spare.re,
                          spare.im,
                          static_cast<std::size_t>(stage.length / stage.radix),
                          chunk,
                          plan.stageCos().data() + stage.twiddleOffset,
                          plan.stageSin().data() + stage.twiddleOffset};
        if (inverse) {
            runStage<true>(plan, stage, d);
        } else {
            runStage<false>(plan, stage, d);
        }
        // The output just written becomes the next stage's input. Both pairs are local copies, so
        // the caller's structs do not change and the returned pair is its way to find the result:
        // in its spare after an odd number of stages, in its data after an even number.
        std::swap(data, spare);
        // Sub-sequences that this stage split apart now lie side by side and share a twiddle in
        // the next one, so the stride grows by the radix.
        chunk *= static_cast<std::size_t>(stage.radix);
    }
    return data;
}

// Rows or columns are transformed this many at a time, interleaved: the butterflies' inner
// loops then run over at least this many contiguous values. Columns are copied out in
// blocks of whole cache lines; rows are transposed on the way in and out, which costs more
// per row, so fewer are taken at a time.
constexpr int kBatch = 4;
// 16 doubles take 128 bytes, two lines of 64 bytes. A width of 513 makes 33 blocks, the last of
// them a single column.
constexpr int kColumnBatch = 16;

// Runs body(block, workspace) for every block, spread over the threads when allowed, each
// thread with a workspace of its own.
template <class Body>
void forEachBlock(int blocks, FFTWorkspace& workspace, FFTThreads threads, const Body& body) {
    // Running serially uses the caller's workspace, so its buffers carry over from call to call. A
    // single block also comes this way, since there is nothing to share out.
    if (threads == FFTThreads::one || blocks < 2) {
        for (int b = 0; b < blocks; ++b) {
            body(b, workspace);
        }
        return;
    }
#pragma omp parallel
    {
        // Buffers must not be shared between threads, as the blocks run at the same time. This
        // workspace is reused for all the blocks of its thread and freed at the end of the region;
        // the caller's stays unused here.
        FFTWorkspace local;
#pragma omp for schedule(static)
        // The blocks write to separate rows or columns of the array, so they need no locking and
        // may run in any order. They cost about the same, apart from a short last one, which suits
        // a static split.
        for (int b = 0; b < blocks; ++b) {
            body(b, local);
        }
    }
}

struct BlockBuffers {
    Buffers data;
    Buffers spare;
};

// Buffers 0 and 1 hold the input, 2 and 3 the spare pair that stockham alternates with. The four
// are separate vectors, so growing one leaves the pointers to the others valid. Old contents are
// not cleared: callers fill the data pair completely, and each stage writes its whole output.
BlockBuffers blockBuffers(FFTWorkspace& workspace, std::size_t count) {
    return {{workspace.buffer(0, count), workspace.buffer(1, count)},
            {workspace.buffer(2, count), workspace.buffer(3, count)}};
}

// Rows r[0 … count) of length n, interleaved: out[c·count + k] = r[k][c]. Column by column,
// so that each step writes one contiguous run; the reads walk `count` rows side by side. A
// whole block has its count fixed at compile time, which unrolls the inner loop.
template <std::size_t Count>
void interleaveFixed(const double* const* rows, std::size_t n, double* out) {
    for (std::size_t c = 0; c < n; ++c) {
        for (std::size_t k = 0; k < Count; ++k) {
            out[c * Count + k] = rows[k][c];
        }
    }
}

// Undoes interleaveFixed by scattering each run of Count values over the rows, again with the
// count known to the compiler.
template <std::size_t Count>
void deinterleaveFixed(const double* in, std::size_t n, double* const* rows) {
    for (std::size_t c = 0; c < n; ++c) {
        for (std::size_t k = 0; k < Count; ++k) {
            rows[k][c] = in[c * Count + k];
        }
    }
}

void interleaveRows(const double* const* rows, std::size_t count, std::size_t n, double* out) {
    constexpr auto kFull = static_cast<std::size_t>(kBatch);
    // A short last block takes the general loop: 10 rows make blocks of 4, 4 and 2. Its values are
    // packed with stride count rather than kBatch, and stockham must be given that same count as
    // its batch.
    if (count == kFull) {
        return interleaveFixed<kFull>(rows, n, out);
    }
    for (std::size_t c = 0; c < n; ++c) {
        for (std::size_t k = 0; k < count; ++k) {
            out[c * count + k] = rows[k][c];
        }
    }
}

// The inverse of interleaveRows.
void deinterleaveRows(const double* in, std::size_t count, std::size_t n, double* const* rows) {
    // The count must be the one the data were interleaved with, since it is the stride of the
    // packed array.
    constexpr auto kFull = static_cast<std::size_t>(kBatch);
    if (count == kFull) {
        return deinterleaveFixed<kFull>(in, n, rows);
    }
    for (std::size_t c = 0; c < n; ++c) {
        for (std::size_t k = 0; k < count; ++k) {
            rows[k][c] = in[c * count + k];
        }
    }
}

// Every column of a rows × columns complex array, in place, kColumnBatch columns at a time.
void transformColumns(double* re, double* im, int rows, int columns, bool inverse,
                      FFTWorkspace& workspace, FFTThreads threads) {
    // The plan is looked up once, ahead of the blocks, so the threads do not queue for the cache's
    // mutex. Its length is the number of rows, because a column has one element per row.
    const FFTPlan& plan = fftPlan(rows);
    const auto pitch = static_cast<std::size_t>(columns);
    const auto n = static_cast<std::size_t>(rows);
    forEachBlock((columns + kColumnBatch - 1) / kColumnBatch, workspace, threads,
                 [&](int block, FFTWorkspace& ws) {
                     const std::size_t c0 = static_cast<std::size_t>(block) * kColumnBatch;
                     // The last block takes what is left. With 20 columns, block 1 starts at
                     // column 16 and is 4 wide.
                     const std::size_t width = std::min<std::size_t>(kColumnBatch, pitch - c0);
                     const BlockBuffers b = blockBuffers(ws, n * width);
                     // No transposition is needed: in a row-major array, neighbouring columns are
                     // already interleaved as stockham expects, element r of column c0 + c going
                     // to r·width + c. Copying packs the columns together, so the stages do not
                     // stride over the full pitch.
                     for (std::size_t r = 0; r < n; ++r) {
                         const double* fromRe = re + r * pitch + c0;
                         const double* fromIm = im + r * pitch + c0;
                         double* toRe = b.data.re + r * width;
                         double* toIm = b.data.im + r * width;
                         for (std::size_t c = 0; c < width; ++c) {
                             toRe[c] = fromRe[c];
                             toIm[c] = fromIm[c];
                         }
                     }
                     const Buffers out = stockham(plan, inverse, b.data, b.spare, width);
                     // The result is read from the returned pair, which may be either of the
                     // block's two, and goes back to the columns it came from.
                     for (std::size_t r = 0; r < n; ++r) {
                         const double* fromRe = out.re + r * width;
                         const double* fromIm = out.im + r * width;
                         double* toRe = re + r * pitch + c0;
                         double* toIm = im + r * pitch + c0;
                         for (std::size_t c = 0; c < width; ++c) {
                             toRe[c] = fromRe[c];
                             toIm[c] = fromIm[c];
                         }
                     }
                 });
}

// Every row of a rows × columns complex array, in place, kBatch rows at a time.
void transformRows(double* re, double* im, int rows, int columns, bool inverse,
                   FFTWorkspace& workspace, FFTThreads threads) {
    // A row has one element per column, so the plan's length is columns.
    const FFTPlan& plan = fftPlan(columns);
    const auto n = static_cast<std::size_t>(columns);
    forEachBlock((rows + kBatch - 1) / kBatch, workspace, threads,
                 [&](int block, FFTWorkspace& ws) {
                     const std::size_t r0 = static_cast<std::size_t>(block) * kBatch;
                     const std::size_t count =
                         std::min<std::size_t>(kBatch, static_cast<std::size_t>(rows) - r0);
                     const BlockBuffers b = blockBuffers(ws, n * count);
                     // Entries past count stay null in a short block; the loops below and the
                     // interleaving stop at count.
                     double* rowsRe[kBatch] = {};
                     double* rowsIm[kBatch] = {};
                     for (std::size_t k = 0; k < count; ++k) {
                         rowsRe[k] = re + (r0 + k) * n;
                         rowsIm[k] = im + (r0 + k) * n;
                     }
                     interleaveRows(rowsRe, count, n, b.data.re);
                     interleaveRows(rowsIm, count, n, b.data.im);
                     // count serves as the batch, so that value t of the packed array is row r0 +
                     // t from here until the rows are unpacked.
                     const Buffers out = stockham(plan, inverse, b.data, b.spare, count);
                     deinterleaveRows(out.re, count, n, rowsRe);
                     deinterleaveRows(out.im, count, n, rowsIm);
                 });
}

// Dimensions below 1 are refused even if the size matches, as an empty span would match the count
// of 0 that countOf returns for them. The transforms call this before they touch any data, so a
// refused call leaves the arrays as they were.
void requireSize(std::size_t size, std::size_t expected, int rows, int columns) {
    if (rows < 1 || columns < 1 || size != expected) {
        throw ScannerError::scan("2-D FFT of " + std::to_string(rows) + " x " +
                                 std::to_string(columns) + " given " + std::to_string(size) +
                                 " values");
    }
}

// Negative dimensions are clamped to 0, since converted directly they would become huge unsigned
// numbers. Each factor is widened before the product: 50000 × 50000 is 2.5 billion, more than a
// 32-bit int holds.
std::size_t countOf(int rows, int columns) {
    return static_cast<std::size_t>(std::max(rows, 0)) *
           static_cast<std::size_t>(std::max(columns, 0));
}

}  // namespace

void fft(std::span<double> real, std::span<double> imag, bool inverse, const FFTPlan& plan) {
    const auto n = static_cast<std::size_t>(plan.n());
    if (real.size() != n || imag.size() != n) {
        throw ScannerError::scan("FFT of length " + std::to_string(n) + " given " +
                                 std::to_string(real.size()) + " values");
    }
    // stockham cannot work within one array, so the second pair is allocated here, on each call.
    std::vector<double> spareRe(n);
    std::vector<double> spareIm(n);
    const Buffers out =
        stockham(plan, inverse, {real.data(), imag.data()}, {spareRe.data(), spareIm.data()}, 1);
    // An odd number of stages leaves the result in the spare vectors, which die on return, so it
    // is copied back. Length 4 has one stage and needs the copy; length 8 has the stages 4 and 2
    // and ends in the caller's arrays.
    if (out.re != real.data()) {
        std::copy_n(out.re, n, real.data());
        std::copy_n(out.im, n, imag.data());
    }
}

void fft2D(std::span<double> real, std::span<double> imag, int rows, int columns, bool inverse) {
    // This workspace lasts for the one call. A caller with many transforms keeps its buffers by
    // passing a workspace to the other form.
    FFTWorkspace workspace;
    // Small arrays are not worth waking the other threads for.
    const bool large = countOf(rows, columns) >= 65536;
    // The threshold counts values, not rows: a 256 × 256 array reaches 65536 exactly and already
    // uses all threads.
    fft2D(real, imag, rows, columns, inverse, workspace, large ? FFTThreads::all : FFTThreads::one);
}

void fft2D(std::span<double> real, std::span<double> imag, int rows, int columns, bool inverse,
           FFTWorkspace& workspace, FFTThreads threads) {
    const std::size_t count = countOf(rows, columns);
    requireSize(real.size(), count, rows, columns);
    requireSize(imag.size(), count, rows, columns);
    // The row pass has to finish before the column pass starts, since a column block reads a value
    // from every row. forEachBlock returns after its last block, which provides that order.
    transformRows(real.data(), imag.data(), rows, columns, inverse, workspace, threads);
    transformColumns(real.data(), imag.data(), rows, columns, inverse, workspace, threads);
}

void fft2DReal(std::span<const double> image, int rows, int columns, std::span<double> spectrumRe,
               std::span<double> spectrumIm, FFTWorkspace& workspace, FFTThreads threads) {
    // The image is checked first, which also establishes that columns is at least 1 before the
    // spectrum sizes are derived from it.
    requireSize(image.size(), countOf(rows, columns), rows, columns);
    const int half = halfSpectrumColumns(columns);
    requireSize(spectrumRe.size(), countOf(rows, half), rows, columns);
    requireSize(spectrumIm.size(), countOf(rows, half), rows, columns);
    // Two real rows a and b go through one complex transform as z = a + i·b; since the
    // transform of a real row is conjugate-symmetric, A(f) = (Z(f) + conj Z(−f)) / 2 and
    // B(f) = (Z(f) − conj Z(−f)) / 2i.
    const FFTPlan& plan = fftPlan(columns);
    const auto n = static_cast<std::size_t>(columns);
    const auto h = static_cast<std::size_t>(half);
    const auto rowCount = static_cast<std::size_t>(rows);
    const double* in = image.data();
    double* outRe = spectrumRe.data();
    double* outIm = spectrumIm.data();
    // Rounded up, so an odd last row forms a pair of its own. Five rows give the pairs (0, 1), (2,
    // 3) and (4, zeros). A block holds up to kBatch pairs and so covers up to eight rows.
    const int pairs = (rows + 1) / 2;
    forEachBlock((pairs + kBatch - 1) / kBatch, workspace, threads,
                 [&](int block, FFTWorkspace& ws) {
                     const std::size_t p0 = static_cast<std::size_t>(block) * kBatch;
                     const std::size_t count =
                         std::min<std::size_t>(kBatch, static_cast<std::size_t>(pairs) - p0);
                     const BlockBuffers b = blockBuffers(ws, n * count);
                     // An odd last row is paired with zeros.
                     std::vector<double> zeroRow;
                     const double* rowsA[kBatch] = {};
                     const double* rowsB[kBatch] = {};
                     for (std::size_t k = 0; k < count; ++k) {
                         const std::size_t rowA = 2 * (p0 + k);
                         rowsA[k] = in + rowA * n;
                         if (rowA + 1 < rowCount) {
                             rowsB[k] = rowsA[k] + n;
                         } else {
                             // At most one pair per block gets here, the one with the last row.
                             // The vector is declared outside the loop because rowsB keeps a
                             // pointer into it until the interleaving is done.
                             zeroRow.assign(n, 0.0);
                             rowsB[k] = zeroRow.data();
                         }
                     }
                     // The first rows of the pairs become the real parts and the second rows the
                     // imaginary parts, which forms z = a + i·b without any arithmetic.
                     interleaveRows(rowsA, count, n, b.data.re);
                     interleaveRows(rowsB, count, n, b.data.im);
                     const Buffers z = stockham(plan, false, b.data, b.spare, count);
                     for (std::size_t k = 0; k < count; ++k) {
                         const std::size_t rowA = 2 * (p0 + k);
                         const bool hasB = rowA + 1 < rowCount;
                         double* aRe = outRe + rowA * h;
                         double* aIm = outIm + rowA * h;
                         // For an unpaired last row these point just past the spectrum; hasB keeps
                         // them from being written through.
                         double* bRe = outRe + (rowA + 1) * h;
                         double* bIm = outIm + (rowA + 1) * h;
                         for (std::size_t f = 0; f < h; ++f) {
                             // g is −f modulo n. Frequency 0 is its own mirror and is handled
                             // apart, because n − 0 would lie outside the transform. For even n, f
                             // = n / 2 is its own mirror too.
                             const std::size_t g = f == 0 ? 0 : n - f;
                             const double zr = z.re[f * count + k];
                             const double zi = z.im[f * count + k];
                             const double mr = z.re[g * count + k];
                             const double mi = z.im[g * count + k];
                             // Traced with n = 4, a = (0, 1, 0, 0) and b = (1, 0, 0, 0): Z(1) = 0
                             // and Z(3) = 2i. At f = 1 this gives zr = zi = mr = 0 and mi = 2, so
                             // A(1) = −i and B(1) = 1, as the two rows transformed separately
                             // would.
                             aRe[f] = 0.5 * (zr + mr);
                             aIm[f] = 0.5 * (zi - mi);
                             if (hasB) {
                                 bRe[f] = 0.5 * (zi + mi);
                                 bIm[f] = 0.5 * (mr - zr);
                             }
                         }
                     }
                 });
    // Columns come second because the pairing above needs real rows, and after the row pass the
    // values are complex. Columns are transformed independently of one another, so the ones not
    // kept cost nothing.
    transformColumns(outRe, outIm, rows, half, false, workspace, threads);
}

// Undoes fft2DReal in reverse order, columns and then rows. As neither direction divides, a round
// trip returns the image multiplied by rows · columns: a 2 × 2 image comes back four times as
// large.
void fft2DRealInverse(std::span<double> spectrumRe, std::span<double> spectrumIm, int rows,
                      int columns, std::span<double> image, FFTWorkspace& workspace,
                      FFTThreads threads) {
    requireSize(image.size(), countOf(rows, columns), rows, columns);
    const int half = halfSpectrumColumns(columns);
    requireSize(spectrumRe.size(), countOf(rows, half), rows, columns);
    requireSize(spectrumIm.size(), countOf(rows, half), rows, columns);
    double* specRe = spectrumRe.data();
    double* specIm = spectrumIm.data();
    // The column pass works in place, which is what overwrites the caller's spectrum. It must come
    // first: afterwards each row is the half spectrum of one real image row, the form that the
    // pairing below depends on.
    transformColumns(specRe, specIm, rows, half, true, workspace, threads);
    // Two rows at a time again: with A and B the half spectra of two real rows, the full
    // spectrum of a + i·b is A(f) + i·B(f), with A(−f) = conj A(f); its inverse has a as its
    // real part and b as its imaginary part.
    const FFTPlan& plan = fftPlan(columns);
    const auto n = static_cast<std::size_t>(columns);
    const auto h = static_cast<std::size_t>(half);
    const auto rowCount = static_cast<std::size_t>(rows);
    double* out = image.data();
    const int pairs = (rows + 1) / 2;
    forEachBlock((pairs + kBatch - 1) / kBatch, workspace, threads,
                 [&](int block, FFTWorkspace& ws) {
                     const std::size_t p0 = static_cast<std::size_t>(block) * kBatch;
                     const std::size_t count =
                         std::min<std::size_t>(kBatch, static_cast<std::size_t>(pairs) - p0);
                     const BlockBuffers b = blockBuffers(ws, n * count);
                     for (std::size_t k = 0; k < count; ++k) {
                         const std::size_t rowA = 2 * (p0 + k);
                         const bool hasB = rowA + 1 < rowCount;
                         const double* aRe = specRe + rowA * h;
                         const double* aIm = specIm + rowA * h;
                         // Without a second row the pointers are null and are not read; zeros
                         // stand in for B.
                         const double* bRe = hasB ? aRe + h : nullptr;
                         const double* bIm = hasB ? aIm + h : nullptr;
                         for (std::size_t f = 0; f < h; ++f) {
                             const double br = hasB ? bRe[f] : 0.0;
                             const double bi = hasB ? bIm[f] : 0.0;
                             // i·B = −bi + i·br, so A + i·B has the real part ar − bi and the
                             // imaginary part ai + br. The rows must really be spectra of real
                             // data: an imaginary part in A(0), for example, would add a constant
                             // to row b.
                             b.data.re[f * count + k] = aRe[f] - bi;
                             b.data.im[f * count + k] = aIm[f] + br;
                         }
                         // The upper frequencies are rebuilt from the stored ones. For n = 8 and h
                         // = 5, f = 5, 6, 7 read j = 3, 2, 1; for n = 5 and h = 3, f = 3, 4 read j
                         // = 2, 1. So j stays within the stored half. Lengths 1 and 2 have nothing
                         // to rebuild.
                         for (std::size_t f = h; f < n; ++f) {
                             const std::size_t j = n - f;
                             const double br = hasB ? bRe[j] : 0.0;
                             const double bi = hasB ? bIm[j] : 0.0;
                             // Here both halves are conjugated before they are combined: conj A +
                             // i·conj B = (ar + bi) + i·(br − ai). Conjugating the finished sum A
                             // + i·B instead would give the wrong sign to B's share.
                             b.data.re[f * count + k] = aRe[j] + bi;
                             b.data.im[f * count + k] = br - aIm[j];
                         }
                     }
                     const Buffers z = stockham(plan, true, b.data, b.spare, count);
                     // An odd last row's partner is all zeros and is not kept.
                     std::vector<double> discarded;
                     double* rowsA[kBatch] = {};
                     double* rowsB[kBatch] = {};
                     for (std::size_t k = 0; k < count; ++k) {
                         const std::size_t rowA = 2 * (p0 + k);
                         rowsA[k] = out + rowA * n;
                         if (rowA + 1 < rowCount) {
                             rowsB[k] = rowsA[k] + n;
                         } else {
                             // Unpacking writes a full row for each pair, so the missing partner
                             // needs n values of real memory to receive it; a null pointer would
                             // be written through.
                             discarded.resize(n);
                             rowsB[k] = discarded.data();
                         }
                     }
                     // The real parts are the first rows of the pairs and the imaginary parts the
                     // second, so the two rows separate without further arithmetic.
                     deinterleaveRows(z.re, count, n, rowsA);
                     deinterleaveRows(z.im, count, n, rowsB);
                 });
}

}  // namespace lumivex
