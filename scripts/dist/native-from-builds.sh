#!/usr/bin/env bash
# Lays out the ordinary builds' native files as the distribution build does, for developing and
# testing the pack scripts before or without it:
#
#   scripts/dist/native-from-builds.sh <Linux build folder> <Windows prefix> <output folder>
#
# gives <output>/linux-x64/libnimbrel.so.1, <output>/win-x64/nimbrel.dll (skipped when the
# Windows prefix has none) and <output>/include/nimbrel/, stripped. The Linux file needs the
# system's libcurl, SQLite, Boost and utf8proc, so packs of it need NIMBREL_PACK_DEV=1.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
[ $# = 3 ] || { echo "usage: native-from-builds.sh <build> <windows prefix> <output>" >&2; exit 2; }
build=$1 windows=$2 out=$3
rm -rf "$out"
mkdir -p "$out/linux-x64" "$out/include/nimbrel"
strip --strip-unneeded -o "$out/linux-x64/libnimbrel.so.1" "$build/libnimbrel.so.1"
cp "$top"/include/nimbrel/*.h* "$build"/include/nimbrel/*.h* "$out/include/nimbrel/"
if [ -f "$windows/bin/nimbrel.dll" ]; then
  mkdir -p "$out/win-x64"
  x86_64-w64-mingw32-strip --strip-unneeded -o "$out/win-x64/nimbrel.dll" "$windows/bin/nimbrel.dll"
fi
find "$out" -type f -printf "  %10s  %P\n" | sort -k2
