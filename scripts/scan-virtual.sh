#!/usr/bin/env bash
# Installs the dependencies, builds Lumivex and runs the main job: a scan of the virtual
# scanner's film with the stored (or default) settings, written into ./scans.
# Extra arguments go to `lumivex scan`, e.g. --resolution 1200 --format png.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMIVEX_WERROR=ON
cmake --build build
./build/lumivex scan --virtual --folder "$PWD/scans" "$@"
