#!/usr/bin/env bash
# Compares a built shared library's ABI against the baseline in abi/libnimbrel.abi (written by
# scripts/update-abi.sh). Fails on any change that a program built against the baseline could
# notice: a removed or changed function, a changed type. Passes what only adds: new functions
# and new members at the end of the structs that carry their size (abi/suppressions.ini).
# Usage: check-abi.sh <build folder>
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
library=$(readlink -f "$build/libnimbrel.so")
if ! readelf -S "$library" | grep -q '\.debug_info'; then
  echo "check-abi: $library has no debug information; build RelWithDebInfo or Debug" >&2
  exit 1
fi
status=0
abidiff --exported-interfaces-only --no-show-locs --no-added-syms \
  --suppressions "$source_dir/abi/suppressions.ini" \
  "$source_dir/abi/libnimbrel.abi" "$library" > "$build/abidiff.txt" || status=$?
# abidiff's status is a bit set: 1 error, 2 usage, 4 a change, 8 an incompatible change.
if [ "$status" -ne 0 ]; then
  cat "$build/abidiff.txt" >&2
  echo "check-abi: $library changes the ABI of abi/libnimbrel.abi (abidiff status $status)" >&2
  exit 1
fi
echo "check-abi: compatible with abi/libnimbrel.abi"
