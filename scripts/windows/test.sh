#!/usr/bin/env bash
# `make windows-test`: the test programs cross-built for Windows (make windows with the tests),
# then run under Wine with ctest (Wine is CMake's cross-compiling emulator), against the loopback
# service that each test program starts inside Wine.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
NIMBREL_WINDOWS_TESTS=ON bash "$top/scripts/windows/build.sh"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-$top/build-windows/wine}
cd "$top/build-windows/lib"
ctest --output-on-failure -j"${JOBS:-$(nproc)}" --timeout 300
