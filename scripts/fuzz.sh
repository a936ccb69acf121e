#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# in build-fuzz, and runs each for SECONDS seconds. Each starts from its committed seed corpus
# (fuzz/corpus/<name>) and grows its own corpus in build-fuzz/corpus/<name>, kept between runs.
# Exits non-zero when a harness finds a crash, a sanitizer report, a hang or a leak; the input
# that did it is saved in build-fuzz/artifacts/<name>/ and replays with
#   build-fuzz/fuzz/fuzz_<name> <file>
# Usage: scripts/fuzz.sh SECONDS [harness...]   (default: every harness)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: scripts/fuzz.sh SECONDS [harness...]}
shift
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  harnesses=(settings raw_assembly)
fi

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DLUMIVEX_FUZZ=ON -DLUMIVEX_BUILD_TESTS=OFF -DLUMIVEX_BUILD_BENCHMARKS=OFF \
  -DLUMIVEX_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$build" --target "${harnesses[@]/#/fuzz_}"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

status=0
for name in "${harnesses[@]}"; do
  corpus=$build/corpus/$name
  artifacts=$build/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  [ -f "fuzz/$name.dict" ] && options+=(-dict="fuzz/$name.dict")
  [ -f "fuzz/$name.options" ] && read -r -a extra <"fuzz/$name.options" && options+=("${extra[@]}")
  echo "== fuzz_$name for ${seconds}s" >&2
  if ! "$build/fuzz/fuzz_$name" "${options[@]}" "$corpus" "fuzz/corpus/$name"; then
    echo "fuzz_$name failed: see $artifacts/" >&2
    status=1
  fi
done
exit $status
