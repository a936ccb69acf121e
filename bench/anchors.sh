#!/bin/sh
# Runs the anchors of the host-side figures side by side with Lumivex on the same data and
# prints the ratios:
#   - grey + levels + tone curve + 16-bit LZW TIFF of a grainy 7200-dpi frame: Lumivex's
#     tiff_write_bench against one fused libvips pipeline (bench/anchors/vips_grey_levels_tone.c);
#   - the file size: Lumivex's TIFF against libtiff's `tiffcp -c lzw:2` (LZW with the
#     horizontal predictor) of the same pixels.
# The tools are installed here, for this comparison only (libvips-tools, libvips-dev,
# libtiff-tools); the build and the tests do not need them.
#
# Usage: bench/anchors.sh [build-dir]
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
bench="$build/bench/tiff_write_bench"
[ -x "$bench" ] || { echo "$bench not built" >&2; exit 1; }

need() {  # need COMMAND-OR-HEADER PACKAGE
    if ! command -v "$1" >/dev/null 2>&1 && [ ! -e "$1" ]; then
        echo "installing $2 for the comparison" >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$2" >/dev/null
    fi
}
need tiffcp libtiff-tools
need vips libvips-tools
need /usr/include/vips/vips.h libvips-dev

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# --- Lumivex: grey + levels + tone + 16-bit LZW TIFF, best of three --------------------
LUMIVEX_BENCH_KEEP="$work" "$bench" --benchmark_filter=BM_GreyLevelsToneTiff16 \
    --benchmark_format=json >"$work/ours.json"
ours=$(python3 -c "
import json, sys
runs = [b for b in json.load(open('$work/ours.json'))['benchmarks'] if b.get('run_type') == 'iteration']
print(min(b['real_time'] for b in runs) / 1000.0)")

# --- libvips: the same work as one pipeline on the same frame ------------------------
cc -O2 -o "$work/vips_anchor" "$here/anchors/vips_grey_levels_tone.c" \
    $(pkg-config --cflags --libs vips) -lm
vips_s=$("$work/vips_anchor" "$work/frame-rgb16.raw" 10368 7200 "$work/vips.tif")

# --- tiffcp -c lzw:2: the file size of libtiff's own LZW with the predictor ----------
tiffcp -c none "$work/lumivex-frame.tif" "$work/plain.tif"
tiffcp -c lzw:2 "$work/plain.tif" "$work/tiffcp.tif"

python3 - "$ours" "$vips_s" "$work/lumivex-frame.tif" "$work/vips.tif" "$work/tiffcp.tif" <<'PY'
import os, sys
ours, vips = float(sys.argv[1]), float(sys.argv[2])
size = {name: os.path.getsize(path) for name, path in
        zip(("lumivex", "vips", "tiffcp"), sys.argv[3:6])}
print(f"grey+levels+tone+16-bit LZW TIFF, 10368 x 7200 grainy frame (best of 3):")
print(f"  Lumivex           {ours:7.3f} s   {size['lumivex'] / 1e6:7.1f} MB")
print(f"  libvips pipeline  {vips:7.3f} s   {size['vips'] / 1e6:7.1f} MB")
print(f"  time ratio Lumivex / libvips:  {ours / vips:.2f}   (target <= 0.60)")
print(f"file size, same pixels:")
print(f"  tiffcp -c lzw:2                {size['tiffcp'] / 1e6:7.1f} MB")
print(f"  size ratio Lumivex / tiffcp:   {size['lumivex'] / size['tiffcp']:.4f}   (target <= 1.0)")
PY

# The FFT and phase-correlation anchors (FFTW measured plans, the Python phase
# correlation) run in bench/fft_anchor.sh.
echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
