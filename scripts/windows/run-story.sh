#!/usr/bin/env bash
# `make windows-story`: the C story for Windows (make windows) under Wine, against the emulator
# running on the Linux side (make build), end to end as the Linux story runs: with nimbrel.dll,
# then linked statically.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
emulator=$(realpath "${1:-$top/build/tools/emulator/nimbrel-emulator}")
export WINEDEBUG=${WINEDEBUG:--all}
# A Wine prefix of our own, so that the user's is left alone; made on first use.
export WINEPREFIX=${WINEPREFIX:-$top/build-windows/wine}
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
cd "$top/build-windows/story"
python3 "$top/tests/capi/run_story.py" "$emulator" "$wine" ./story.exe
python3 "$top/tests/capi/run_story.py" "$emulator" "$wine" ./story-static.exe
