#!/usr/bin/env bash
# `lumivex` without --virtual on the emulated bus: it lists the emulated OpticFilm 8100 and
# a scan writes its file. Arguments: the lumivex program and the emulated-scanner host.
set -euo pipefail
lumivex=$1
host=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"

listing=$(umockdev-wrapper "$host" -- "$lumivex" list)
echo "$listing"
grep -q "OpticFilm 8100  serial VX8100-00001" <<<"$listing"

umockdev-wrapper "$host" -- "$lumivex" scan --folder "$work/scans" --resolution 300 \
  --crop 0.3,0.3,0.4,0.4 --format tiff --name "Emulated scan"
test -s "$work/scans/Emulated scan 1.tif"
