#!/usr/bin/env bash
# Installs the dependencies, builds Lumivex with warnings as errors and runs the whole test suite,
# then runs it again under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan) and runs
# each fuzzer for 30 seconds (build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/check-format.sh
./scripts/check-layers.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMIVEX_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
./scripts/test-sanitized.sh
./scripts/fuzz.sh 30
