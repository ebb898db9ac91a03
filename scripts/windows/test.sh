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
# A test that fails under Wine is run once more before it counts: Wine's timing under a full
# parallel run is its own (a failure that repeats still fails the run, and the first failure's
# output stays in the log).
ctest --output-on-failure -j"${JOBS:-$(nproc)}" --timeout 300 --repeat until-pass:2
