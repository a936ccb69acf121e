#!/usr/bin/env bash
# Builds Lumivex with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan and runs the
# whole test suite there. Any report fails its test: ASan stops at the first error, UBSan is
# built not to recover, and both exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

# verify_asan_link_order=0: the emulated USB tests run under umockdev-wrapper, which preloads
# its interception library ahead of the ASan runtime; the order does not matter to either. The
# build runs them too, to list their tests, so the options hold from here on.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:verify_asan_link_order=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# No warnings as errors: under -fsanitize GCC 12 warns of a maybe-uninitialized value inside
# std::regex that the normal build does not see. The benchmarks are not tests, so they are left
# out to keep the build short.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVEX_SANITIZE=ON \
  -DLUMIVEX_WERROR=OFF -DLUMIVEX_BUILD_BENCHMARKS=OFF
cmake --build build-asan

ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
