#!/usr/bin/env bash
# Takes pictures of the desktop application in each of its states, as a person sees them: it
# builds lumivex-gui, starts it on the virtual scanner under a virtual X display (Xvfb) with
# fresh settings, and lets its screenshot tour drive it through the states — no scanner, the
# scanner before an overview, an overview with a selection on a rotated preview, a scan in
# progress, the saved file, an unsupported scanner and a failed scan — writing one PNG each.
# Usage: scripts/screenshots.sh [OUTPUT_FOLDER]   (default: build/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target lumivex_gui

out=$(realpath -m "${1:-build/screenshots}")
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home" \
  QT_QPA_PLATFORM=xcb \
  xvfb-run --auto-servernum --server-args="-screen 0 1280x840x24" \
  ./build/lumivex-gui --virtual --screenshot-tour "$out"
ls -1 "$out"/*.png
