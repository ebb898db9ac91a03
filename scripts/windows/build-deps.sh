#!/usr/bin/env bash
# Cross-builds libnimbrel's C dependencies for 64-bit Windows with MinGW-w64, from Debian's own
# source packages (scripts/debian-source.sh): libcurl (Schannel TLS, HTTP and HTTPS only),
# SQLite and utf8proc, as static libraries, so that nimbrel.dll carries them inside. Boost.JSON
# and Boost.URL are used header-only from Debian's Boost headers. Each package is built once per
# version: the result is kept in the build folder and a later run with the same versions does
# nothing.
#
#   scripts/windows/build-deps.sh <folder>     # installs into <folder>/prefix
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "${1:?usage: build-deps.sh <folder>}" && cd "$1" && pwd)
prefix=$out/prefix
jobs=${JOBS:-$(nproc)}
triple=x86_64-w64-mingw32
toolchain=$top/cmake/toolchains/mingw-w64.cmake
export NIMBREL_WINDOWS_DEPS=$prefix
mkdir -p "$prefix/include" "$prefix/lib"

. "$top/scripts/debian-source.sh"
# Every function and datum in a section of its own: the DLL keeps only what the library calls.
cflags="-O2 -ffunction-sections -fdata-sections"

build_sqlite_and_utf8proc $triple-gcc-posix $triple-ar

# libcurl with Windows' own TLS (Schannel).
v=$(version_of curl)
if ! built curl "$v"; then
  src=$(unpack curl "$v")
  rm -rf "$out/curl-build"
  quietly cmake -S "$src" -B "$out/curl-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$cflags" -DCMAKE_INSTALL_PREFIX="$prefix" \
    "${curl_options[@]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DENABLE_UNICODE=ON
  quietly cmake --build "$out/curl-build" -j"$jobs"
  quietly cmake --install "$out/curl-build"
  stamp curl "$v"
fi

# Boost: header-only, from Debian's headers.
ln -sfn /usr/include/boost "$prefix/include/boost"
echo "windows deps: $prefix"
