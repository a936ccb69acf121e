#!/usr/bin/env bash
# Installs the dependencies, builds Lumivex and starts the desktop application on the virtual
# scanner, which it lists like an attached OpticFilm 8100. Extra arguments go to lumivex-gui.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMIVEX_WERROR=ON
cmake --build build --target lumivex_gui
exec ./build/lumivex-gui --virtual "$@"
