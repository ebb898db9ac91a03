#!/usr/bin/env bash
# Builds the shared library a second time from a copy of the tree in another folder, with the
# first build's compiler and type, and checks that both give the same bytes once stripped.
# Only the library is built (no tests, tools, examples or benchmarks), so that the check stays
# cheap on a small machine. The copy's build folder sits where the first one sits relative to
# its tree, so that a compiler cache that rewrites paths relative to the tree sees the same shape.
# Usage: check-reproducible.sh <build folder>
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
jobs=${JOBS:-2}
other=$build-reproducible
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

if ! git -C "$source_dir" rev-parse --show-toplevel > /dev/null 2>&1; then
  echo "check-reproducible: $source_dir is not a git checkout; the copy is made from its files" >&2
  exit 1
fi
relative=$(realpath --relative-to="$source_dir" "$build")
case $relative in
  ..*) other_build=$other/build ;;
  *) other_build=$other/tree/$relative ;;
esac
rm -rf "$other"
mkdir -p "$other/tree"
# The tree as git sees it: tracked files and new ones that are not ignored.
git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
  (cd "$source_dir" && xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$other/tree"

cmake -S "$other/tree" -B "$other_build" -DCMAKE_BUILD_TYPE="$(cached CMAKE_BUILD_TYPE)" \
  -DCMAKE_CXX_COMPILER="$(cached CMAKE_CXX_COMPILER)" -DCMAKE_C_COMPILER="$(cached CMAKE_C_COMPILER)" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$(cached CMAKE_CXX_COMPILER_LAUNCHER)" \
  -DCMAKE_C_COMPILER_LAUNCHER="$(cached CMAKE_C_COMPILER_LAUNCHER)" \
  -DNIMBREL_SANITIZE="$(cached NIMBREL_SANITIZE)" -DNIMBREL_BUILD_TESTS=OFF \
  -DNIMBREL_BUILD_TOOLS=OFF -DNIMBREL_BUILD_EXAMPLES=OFF -DNIMBREL_BUILD_BENCH=OFF > /dev/null
# A compiler cache would hand back the first folder's objects: compile for real.
CCACHE_RECACHE=1 cmake --build "$other_build" -j"$jobs" --target nimbrel_shared > /dev/null

first=$(readlink -f "$build/libnimbrel.so")
second=$(readlink -f "$other_build/libnimbrel.so")
strip -o "$other/first.so" "$first"
strip -o "$other/second.so" "$second"
if ! cmp -s "$other/first.so" "$other/second.so"; then
  echo "check-reproducible: $first and $second differ once stripped" \
    "($(cmp -l "$other/first.so" "$other/second.so" | wc -l) bytes)" >&2
  exit 1
fi
echo "check-reproducible: two folders, one stripped library ($(wc -c < "$other/first.so") bytes)"
rm -rf "$other"
