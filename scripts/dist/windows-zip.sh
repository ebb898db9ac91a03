#!/usr/bin/env bash
# The Windows SDK zip, dist/nimbrel-<version>-windows-x64.zip, from the library that make windows
# installed into build-windows/prefix: the stripped DLL, its import libraries for MinGW-w64
# (libnimbrel.dll.a, as the build made it) and MSVC (nimbrel.lib, made here by llvm-dlltool from
# the C functions' export list), the headers, a CMake package, the licence and the notices of
# what the DLL carries.
#
#   scripts/dist/windows-zip.sh <dist folder>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dist=$(cd "${1:?usage: windows-zip.sh <dist folder>}" && pwd)
version=$(cat "$top/VERSION")
prefix=$top/build-windows/prefix
name=nimbrel-$version-windows-x64
stage=$top/build-dist/windows/$name
rm -rf "$stage" && mkdir -p "$stage/bin" "$stage/lib/cmake/nimbrel" "$stage/include"

x86_64-w64-mingw32-strip -o "$stage/bin/nimbrel.dll" "$prefix/bin/nimbrel.dll"
cp "$prefix/lib/libnimbrel.dll.a" "$stage/lib/"
# MSVC sees the C interface only (C++ has no ABI common to both compilers).
{
  echo "LIBRARY nimbrel.dll"
  echo "EXPORTS"
  grep -oE '^[[:space:]]*nimbrel_[a-z0-9_]+' "$prefix/lib/nimbrel.def" | sed 's/^[[:space:]]*/    /' |
    LC_ALL=C sort
} > "$stage/lib/nimbrel.def"
llvm-dlltool -m i386:x86-64 -d "$stage/lib/nimbrel.def" -D nimbrel.dll -l "$stage/lib/nimbrel.lib"
cp -r "$prefix/include/nimbrel" "$stage/include/"
cp "$top/scripts/dist/windows-sdk/nimbrelConfig.cmake" "$stage/lib/cmake/nimbrel/"
cp "$prefix/lib/cmake/nimbrel/nimbrelConfigVersion.cmake" "$stage/lib/cmake/nimbrel/"
sed "s/@VERSION@/$version/" "$top/scripts/dist/windows-sdk/README.txt" > "$stage/README.txt"
cp "$top/LICENSE" "$top/THIRD-PARTY-NOTICES" "$stage/"

# The same bytes for the same inputs: fixed times, names in order, no extra attributes.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}
find "$stage" -exec touch -h -d "@$epoch" {} +
rm -f "$dist/$name.zip"
(cd "$stage/.." && find "$name" -print | LC_ALL=C sort | zip -q -X -D -@ "$dist/$name.zip")
echo "windows zip: $dist/$name.zip ($(stat -c %s "$dist/$name.zip") bytes)"
