#!/bin/sh
# Times Lumivex's 16-bit LZW TIFF writer against libtiff's own tiffcp (-c lzw:2: LZW with the
# horizontal predictor, the same encoding) on the same grainy 7200-dpi frame, in one run, and
# prints the time and size ratios. tiffcp comes from libtiff-tools, which only this comparison
# needs (apt-get install libtiff-tools); the build and the tests do not.
#
# Usage: bench/tiff_anchor.sh [build-dir]
set -eu
build=${1:-build}
bench="$build/bench/tiff_write_bench"
command -v tiffcp >/dev/null || { echo "tiffcp not found: apt-get install libtiff-tools" >&2; exit 1; }
[ -x "$bench" ] || { echo "$bench not built" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

LUMIVEX_BENCH_KEEP="$work" "$bench" --benchmark_filter=BM_WriteTiff16 \
    --benchmark_format=json >"$work/ours.json"
# The same pixels uncompressed, as tiffcp's input.
tiffcp -c none "$work/lumivex-frame.tif" "$work/plain.tif"

best=""
for run in 1 2 3; do
    start=$(date +%s.%N)
    tiffcp -c lzw:2 "$work/plain.tif" "$work/anchor.tif"
    sync "$work/anchor.tif"
    end=$(date +%s.%N)
    best=$(python3 -c "t=$end-$start; b='$best'; print(t if not b else min(t, float(b)))")
done

python3 - "$work/ours.json" "$best" "$work/lumivex-frame.tif" "$work/anchor.tif" <<'PY'
import json, os, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
ours = min(b["real_time"] for b in runs) / 1000.0  # milliseconds -> seconds
anchor = float(sys.argv[2])
size_ours, size_anchor = os.path.getsize(sys.argv[3]), os.path.getsize(sys.argv[4])
print(f"Lumivex 16-bit LZW TIFF write: {ours:.3f} s, {size_ours / 1e6:.1f} MB")
print(f"tiffcp -c lzw:2:                {anchor:.3f} s, {size_anchor / 1e6:.1f} MB")
print(f"time ratio (Lumivex / tiffcp):  {ours / anchor:.2f}")
print(f"size ratio (Lumivex / tiffcp):  {size_ours / size_anchor:.4f}")
PY
