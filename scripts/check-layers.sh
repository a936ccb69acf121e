#!/usr/bin/env bash
# Fails when a source file includes a header from a folder its own folder may not use.
# The allowed uses are the layer order of the library: each folder may include its own headers
# and those of the folders listed for it (and nothing above it).
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [base]=""
  [usb]="base"
  [genesys]="base usb"
  [asic]="base usb genesys"
  [calibration]="base usb genesys asic"
  [pipeline]="base"
  [imaging]="base"
  [session]="base usb genesys asic calibration pipeline"
  [virtual]="base usb"
  [app]="base usb genesys asic calibration pipeline imaging session virtual"
  [cli]="base usb genesys asic calibration pipeline imaging session virtual app"
  [ui]="base usb genesys asic calibration pipeline imaging session virtual app"
)

status=0
while IFS= read -r file; do
  folder=${file#src/}
  folder=${folder%%/*}
  if [[ -z ${allowed[$folder]+set} ]]; then
    echo "$file: folder '$folder' has no place in the layer order (scripts/check-layers.sh)"
    status=1
    continue
  fi
  while IFS= read -r used; do
    [[ $used == "$folder" ]] && continue
    if [[ " ${allowed[$folder]} " != *" $used "* ]]; then
      echo "$file: '$folder' may not include '$used/' headers"
      status=1
    fi
  done < <(sed -n -E 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"([a-z_]+)/.*|\1|p' "$file" | sort -u)
done < <(find src -name '*.h' -o -name '*.cpp' | sort)

exit $status
