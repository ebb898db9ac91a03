#!/usr/bin/env bash
# The Windows SDK zip as a MinGW-w64 user takes it: unzipped into an empty folder, the C story
# (tests/capi/story.c) built by a CMake project of its own with find_package(nimbrel), run under
# Wine with the zip's bin folder on the program's PATH (a fresh Wine prefix, nothing else
# installed), against the emulator. The story prints the DLL's path: it must be the zip's. Then
# a program for the MSVC ABI against nimbrel.lib.
#
#   scripts/dist/test-windows.sh <nimbrel-<version>-windows-x64.zip> <nimbrel-emulator>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
usage="usage: test-windows.sh <nimbrel-<version>-windows-x64.zip> <nimbrel-emulator>"
zip=$(realpath "${1:?$usage}")
emulator=$(realpath "${2:?$usage}")
version=$(cat "$top/VERSION")
echo "test-windows: $(basename "$zip"): $(stat -c %s "$zip") bytes"
work=$(mktemp -d /tmp/nimbrel-windows-sdk.XXXXXX)
# The Wine prefix's server goes with it.
trap 'WINEPREFIX="$work/wine" wineserver -k 2>/dev/null; rm -rf "$work"' EXIT

unzip -q "$zip" -d "$work"
sdk=$work/nimbrel-$version-windows-x64
mkdir -p "$work/app"
cp "$top/tests/capi/story.c" "$work/app/"
cat > "$work/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(story C)
find_package(nimbrel 1.1 CONFIG REQUIRED)
add_executable(story story.c)
# winpthreads and libgcc inside the program, as the DLL has them: it needs only Windows' DLLs
# and nimbrel.dll.
target_link_libraries(story PRIVATE nimbrel::nimbrel_shared pthread)
target_link_options(story PRIVATE -static)
CMAKE
cat > "$work/mingw-w64.cmake" <<'CMAKE'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
CMAKE
clean=(env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8)
"${clean[@]}" cmake -S "$work/app" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$work/mingw-w64.cmake" \
  -DCMAKE_PREFIX_PATH="$sdk" -DCMAKE_BUILD_TYPE=Release >/dev/null
"${clean[@]}" cmake --build "$work/build" >/dev/null

wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wine_env=("${clean[@]}" WINEDEBUG=-all WINEPREFIX="$work/wine")
"${wine_env[@]}" "$wine" wineboot --init >/dev/null 2>&1 || true
bin=$("${wine_env[@]}" winepath -w "$sdk/bin" 2>/dev/null)
(cd "$work/build" && "${wine_env[@]}" WINEPATH="$bin" python3 "$top/tests/capi/run_story.py" \
  "$emulator" "$wine" story.exe) | tee "$work/story.log"
loaded=$(sed -n 's/^library //p' "$work/story.log" | tr -d '\r')
if [ "${loaded,,}" != "${bin,,}\\nimbrel.dll" ]; then
  echo "test-windows: the story loaded '$loaded', not the zip's $bin\\nimbrel.dll" >&2
  exit 1
fi

# MSVC's import library: a program for the MSVC ABI linked against nimbrel.lib runs and reads
# the DLL's version.
clang --target=x86_64-pc-windows-msvc -ffreestanding -fno-stack-protector -Wall -Wextra -Werror \
  -I"$sdk/include" -c "$top/scripts/dist/windows-sdk/msvc-app.c" -o "$work/msvc-app.obj"
lld-link /nologo /entry:mainCRTStartup /subsystem:console /nodefaultlib "$work/msvc-app.obj" \
  "$sdk/lib/nimbrel.lib" /usr/x86_64-w64-mingw32/lib/libkernel32.a /out:"$work/msvc-app.exe"
msvc=$("${wine_env[@]}" WINEPATH="$bin" "$wine" "$work/msvc-app.exe")
if [ "$msvc" != "$version" ]; then
  echo "test-windows: the program linked against nimbrel.lib printed '$msvc'" >&2
  exit 1
fi
echo "test-windows: ok (MinGW-w64 find_package, story under Wine, nimbrel.dll from $bin;" \
  "nimbrel.lib linked by lld-link: version $msvc)"
