#!/usr/bin/env bash
# `make dist`: every package a user installs without a compiler, into dist/.
#
# 1. The native files, into build-dist/native (the folder each binding's pack script takes):
#      linux-x64/libnimbrel.so.1   the distribution build for Linux: libcurl over mbedTLS,
#                                  SQLite, utf8proc, Boost and libstdc++ linked in, the C
#                                  interface exported; it needs glibc and libgcc_s only
#      win-x64/nimbrel.dll         the Windows build (make windows), stripped
#      include/nimbrel/            the public headers
#      LICENSE, THIRD-PARTY-NOTICES   the licence, and the notices of what is linked in
#    Their dependencies are built once per version from Debian's source packages and kept in
#    build-dist/deps and build-windows/deps.
# 2. Each binding's package: every bindings/<language>/pack.sh, as
#    `pack.sh <native folder> <dist folder>`.
# 3. The Debian packages (scripts/dist/debian.sh) and the Windows SDK zip
#    (scripts/dist/windows-zip.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export JOBS=${JOBS:-$(nproc)}
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}
build=$top/build-dist
native=$build/native
dist=$top/dist
rm -rf "$dist" "$native"
mkdir -p "$dist" "$native/linux-x64" "$native/win-x64"

bash "$top/scripts/dist/build-deps.sh" "$build/deps"
cmake -S "$top" -B "$build/linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNIMBREL_BUNDLED_DEPS="$build/deps/prefix" -DNIMBREL_BUILD_TESTS=OFF -DNIMBREL_BUILD_BENCH=OFF \
  -DNIMBREL_BUILD_EXAMPLES=OFF -DNIMBREL_BUILD_TOOLS=OFF -DNIMBREL_CHECK_LAYERS=OFF >/dev/null
cmake --build "$build/linux" -j"$JOBS" >/dev/null
rm -rf "$build/linux-prefix"
cmake --install "$build/linux" --prefix "$build/linux-prefix" >/dev/null
strip --strip-unneeded -o "$native/linux-x64/libnimbrel.so.1" "$build/linux/libnimbrel.so.1"
cp -r "$build/linux-prefix/include" "$native/"
cp "$top/LICENSE" "$top/THIRD-PARTY-NOTICES" "$native/"

bash "$top/scripts/windows/build.sh" >/dev/null
x86_64-w64-mingw32-strip -o "$native/win-x64/nimbrel.dll" "$top/build-windows/prefix/bin/nimbrel.dll"
bash "$top/scripts/dist/describe-native.sh" "$native"

for pack in "$top"/bindings/*/pack.sh; do
  [ -f "$pack" ] || continue
  echo "== $pack"
  bash "$pack" "$native" "$dist"
done
bash "$top/scripts/dist/debian.sh" "$dist"
bash "$top/scripts/dist/windows-zip.sh" "$dist"

echo "dist:"
(cd "$dist" && ls -l | awk 'NR > 1 {printf "  %-48s %9d bytes\n", $9, $5}')
