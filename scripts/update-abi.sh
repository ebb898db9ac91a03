#!/usr/bin/env bash
# Writes the ABI of a built shared library to abi/libnimbrel.abi, the baseline that
# scripts/check-abi.sh compares later builds against. Run it when a release is cut, or after a
# change that check-abi.sh rejects on purpose (an incompatible change needs a new soname or ABI
# namespace first). The build must carry debug information (RelWithDebInfo or Debug).
# Usage: update-abi.sh [<build folder>]   (default: build)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
library=$(readlink -f "$build/libnimbrel.so")
# The exported interface is the library's own API only (cmake/nimbrel.map); hashed type ids keep
# a regenerated baseline's diff small.
abidw --exported-interfaces-only --type-id-style hash --no-show-locs --no-corpus-path \
  --no-comp-dir-path --out-file "$source_dir/abi/libnimbrel.abi" "$library"
echo "update-abi: abi/libnimbrel.abi written from $library"
