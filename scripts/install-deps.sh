#!/usr/bin/env bash
# Installs the Debian packages Lumivex needs to build, test and run.
# This is the only place the package list lives; the README commands and CI call it.
# It installs only what is missing, runs `apt-get update` at most once, and uses sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libusb-1.0-0-dev umockdev libumockdev-dev
  libtiff-dev libpng-dev libjpeg62-turbo-dev liblcms2-dev
  nlohmann-json3-dev libcli11-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev xvfb
  clang libclang-rt-14-dev libomp-14-dev llvm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
