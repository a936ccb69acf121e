#!/usr/bin/env bash
# Fails when a C++ file differs from what clang-format makes of it (.clang-format at the root).
# Fix with: clang-format -i <file>
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
while IFS= read -r file; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "$file: not formatted (run clang-format -i $file)"
    status=1
  fi
done < <(find src tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) | sort)
exit $status
