#!/usr/bin/env bash
# Tries the hardware path without the hardware: plugs an emulated OpticFilm 8100 into an
# emulated USB bus (umockdev; the device answers from the virtual scanner's model) and runs
# `lumivex scan` without --virtual against it, so libusb, the system clock and the whole
# driver run as they would with the scanner attached. Writes into ./scans and prints the
# file's path. The emulated scanner runs in real time, so the default is a small selection
# at a low resolution; extra arguments go to `lumivex scan`.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMIVEX_WERROR=ON
cmake --build build --target lumivex_cli lumivex_emulated_scanner
umockdev-wrapper ./build/tests/lumivex-emulated-scanner -- \
  ./build/lumivex scan --folder "$PWD/scans" --resolution 300 --crop 0.3,0.3,0.5,0.5 \
  --name "Emulated scan" "$@"
