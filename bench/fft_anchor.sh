#!/bin/sh
# Times Lumivex's FFT and phase correlation against the common references, on the same data
# and in one run, and prints the ratios:
#   - FFTW with measured plans (FFTW_MEASURE, one thread, double precision), complex and
#     real-input 2-D transforms at 720 x 1080 and 384 x 384, against bench/fft_bench;
#   - scikit-image's phase_cross_correlation with upsample_factor 16 on the 30 tile pairs
#     fft_bench correlates (it writes them out), each tile less its mean and under the same
#     Hann window as ours, with both errors against the known shifts.
# FFTW (libfftw3-dev) and scikit-image (python3-skimage, used with the system's python3) are
# installed here when missing; only this comparison needs them, not the build or the tests.
# Every time is processor time, not wall time: the machine is shared, and a process that
# waits for a core would otherwise be charged for the wait. For single-threaded work the two
# agree on an idle machine. Each figure is the lowest of five repetitions.
#
# Usage: bench/fft_anchor.sh [build-dir]
set -eu
build=${1:-build}
bench="$build/bench/fft_bench"
[ -x "$bench" ] || { echo "$bench not built" >&2; exit 1; }

missing=""
dpkg -s libfftw3-dev >/dev/null 2>&1 || missing="$missing libfftw3-dev"
dpkg -s python3-skimage >/dev/null 2>&1 || missing="$missing python3-skimage"
if [ -n "$missing" ]; then
    echo "installing for the comparison:$missing" >&2
    apt-get install -y $missing >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/fftw_anchor.c" <<'C'
#include <fftw3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double cpuNow(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

/* Processor time of one execution in milliseconds, as Google Benchmark measures ours: the
   mean over a batch of about a quarter second, the lowest of five batches. */
static double perExecution(fftw_plan plan) {
    int count = 1;
    double t0 = cpuNow();
    fftw_execute(plan);
    const double once = cpuNow() - t0;
    count = once > 0 ? (int)(0.25 / once) + 1 : 1000;
    double best = 1e30;
    for (int batch = 0; batch < 5; ++batch) {
        t0 = cpuNow();
        for (int i = 0; i < count; ++i) fftw_execute(plan);
        const double mean = (cpuNow() - t0) / count;
        if (mean < best) best = mean;
    }
    return best * 1e3;
}

int main(void) {
    const int sizes[2][2] = {{720, 1080}, {384, 384}};
    for (int s = 0; s < 2; ++s) {
        const int rows = sizes[s][0], columns = sizes[s][1];
        const size_t n = (size_t)rows * columns;
        fftw_complex* data = fftw_malloc(sizeof(fftw_complex) * n);
        fftw_plan c2c = fftw_plan_dft_2d(rows, columns, data, data, FFTW_FORWARD, FFTW_MEASURE);
        for (size_t i = 0; i < n; ++i) {
            data[i][0] = rand() % 1000;
            data[i][1] = rand() % 1000;
        }
        printf("complex %dx%d %.4f\n", rows, columns, perExecution(c2c));
        double* image = fftw_malloc(sizeof(double) * n);
        fftw_complex* half = fftw_malloc(sizeof(fftw_complex) * rows * (columns / 2 + 1));
        fftw_plan r2c = fftw_plan_dft_r2c_2d(rows, columns, image, half, FFTW_MEASURE);
        fftw_plan c2r = fftw_plan_dft_c2r_2d(rows, columns, half, image, FFTW_MEASURE);
        for (size_t i = 0; i < n; ++i) image[i] = rand() % 1000;
        printf("real %dx%d %.4f\n", rows, columns, perExecution(r2c));
        fftw_execute(r2c);
        /* c2r overwrites its input; the timing is the same for any spectrum. */
        printf("realinverse %dx%d %.4f\n", rows, columns, perExecution(c2r));
        fftw_destroy_plan(c2c);
        fftw_destroy_plan(r2c);
        fftw_destroy_plan(c2r);
        fftw_free(data);
        fftw_free(image);
        fftw_free(half);
    }
    return 0;
}
C
cc -O2 -o "$work/fftw_anchor" "$work/fftw_anchor.c" -lfftw3 -lm

# Ours first, five repetitions each; it also leaves the tiles in $work.
LUMIVEX_BENCH_KEEP="$work" OMP_NUM_THREADS=1 "$bench" --benchmark_repetitions=5 \
    --benchmark_format=json >"$work/ours.json"
"$work/fftw_anchor" >"$work/fftw.txt"

cat >"$work/skimage_anchor.py" <<'PY'
import sys, time
import numpy as np
from skimage.registration import phase_cross_correlation

folder = sys.argv[1]
tile = 384
data = np.fromfile(folder + "/tiles.f32", dtype=np.float32).reshape(-1, 2, tile, tile)
shifts = np.loadtxt(folder + "/shifts.txt")
window = np.sqrt(np.outer(np.hanning(tile), np.hanning(tile)))


def correlate(moving, reference):
    # Used as the method asks: each tile less its mean, under a Hann window (the same
    # window Lumivex applies).
    m = (moving - moving.mean()) * window
    r = (reference - reference.mean()) * window
    return phase_cross_correlation(r, m, upsample_factor=16)[0]


best = float("inf")
for run in range(5):
    start = time.process_time()
    found = [correlate(moving, reference) for moving, reference in data]
    best = min(best, time.process_time() - start)
# The moving tile is the reference displaced by (sx, sy); scikit-image answers the shift
# that registers it, (row, column) = (−sy, −sx).
errors = [np.hypot(f[1] + sx, f[0] + sy) for f, (sx, sy) in zip(found, shifts)]
print(f"{best * 1e3:.3f} {np.mean(errors):.4f} {np.max(errors):.4f}")
PY
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 /usr/bin/python3 "$work/skimage_anchor.py" "$work" \
    >"$work/skimage.txt"

/usr/bin/python3 - "$work/ours.json" "$work/fftw.txt" "$work/skimage.txt" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
def ours(name):
    times = [b["cpu_time"] for b in runs if b["run_name"] == name]
    return min(times), next(b for b in runs if b["run_name"] == name)
fftw = {}
for line in open(sys.argv[2]):
    kind, size, ms = line.split()
    fftw[(kind, size)] = float(ms)
print("2-D FFT, one thread, double precision   Lumivex      FFTW    ratio")
for kind, bench in (("complex", "BM_Fft2DComplex"), ("real", "BM_Fft2DReal"),
                    ("realinverse", "BM_Fft2DRealInverse")):
    for rows, columns in ((720, 1080), (384, 384)):
        t, _ = ours(f"{bench}/{rows}/{columns}")
        a = fftw[(kind, f"{rows}x{columns}")]
        print(f"  {kind:12s} {rows:4d} x {columns:<4d}         {t:8.3f} ms {a:7.3f} ms {t / a:6.2f}")
t, run = ours("BM_PhaseCorrelate30Tiles")
py_ms, py_mean, py_max = (float(v) for v in open(sys.argv[3]).read().split())
print("Phase correlation, 30 tiles of 384 x 384, upsample 16, one thread")
print(f"  Lumivex:      {t:8.1f} ms  error mean {run['mean_error_px']:.4f} px, "
      f"max {run['max_error_px']:.4f} px")
print(f"  scikit-image: {py_ms:8.1f} ms  error mean {py_mean:.4f} px, max {py_max:.4f} px")
print(f"  speed-up (scikit-image / Lumivex): {py_ms / t:.2f}")
t, run = ours("BM_PhaseCorrelate30TilesResidual")
print(f"  Lumivex on tiles left with under half a pixel, as the drift stage gives them: "
      f"{t:.1f} ms, error mean {run['mean_error_px']:.4f} px, max {run['max_error_px']:.4f} px")
PY
