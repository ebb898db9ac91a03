#!/usr/bin/env bash
# `make windows`: the library cross-built for 64-bit Windows with MinGW-w64 and installed into
# build-windows/prefix (bin/nimbrel.dll, lib/libnimbrel.dll.a and libnimbrel.a, lib/nimbrel.def,
# include/, and in lib/nimbrel/ the static libraries that libnimbrel.a needs), then the C story
# built against that prefix as a consumer would (build-windows/story/story.exe, with nimbrel.dll
# beside it, and story-static.exe, linked statically).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=$top/build-windows
# NIMBREL_WINDOWS_TESTS=ON (make windows-test) builds the test programs in the same folder.
tests=${NIMBREL_WINDOWS_TESTS:-OFF}
jobs=${JOBS:-$(nproc)}
bash "$top/scripts/windows/build-deps.sh" "$out/deps"
export NIMBREL_WINDOWS_DEPS=$out/deps/prefix
# -O2, as Debian builds its own libraries: -O3 made nimbrel.dll 0.2 MB larger.
cmake -S "$top" -B "$out/lib" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/mingw-w64.cmake" \
  -DNIMBREL_WINDOWS_DEPS="$NIMBREL_WINDOWS_DEPS" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DNIMBREL_BUILD_TESTS="$tests" -DNIMBREL_BUILD_BENCH=OFF -DNIMBREL_BUILD_EXAMPLES=OFF \
  -DNIMBREL_BUILD_TOOLS=OFF ${CMAKE_FLAGS:-} >/dev/null
if [ "$tests" = ON ]; then
  # The build lists each test program's tests by running it under Wine: the Wine prefix is made
  # once first, so that parallel first runs do not race to make it.
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEPREFIX=${WINEPREFIX:-$out/wine}
  wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
  "$wine" wineboot --init >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
fi
cmake --build "$out/lib" -j"$jobs"
rm -rf "$out/prefix"
cmake --install "$out/lib" --prefix "$out/prefix" >/dev/null

# The C story, built from the installed prefix only: the headers, the import library, the DLL.
mkdir -p "$out/story"
x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Werror -O2 -I"$out/prefix/include" \
  "$top/tests/capi/story.c" -o "$out/story/story.exe" -L"$out/prefix/lib" -lnimbrel \
  -static-libgcc -Wl,-Bstatic -lpthread -Wl,-Bdynamic
cp "$out/prefix/bin/nimbrel.dll" "$out/story/"
# And linked statically, as nimbrel-static.pc says (the dependencies' archives are in the prefix).
PKG_CONFIG_LIBDIR=$out/prefix/lib/pkgconfig sh -c 'x86_64-w64-mingw32-gcc-posix -std=c99 -Wall \
  -Wextra -Werror -O2 $(pkg-config --cflags nimbrel-static) "$1" -o "$2" -static \
  $(pkg-config --libs nimbrel-static)' sh "$top/tests/capi/story.c" "$out/story/story-static.exe"
echo "windows: $out/prefix (nimbrel.dll, libnimbrel.dll.a, libnimbrel.a), $out/story/story.exe" \
  "and story-static.exe"
