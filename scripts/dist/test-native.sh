#!/usr/bin/env bash
# The Linux native file that every binding's package carries (build-dist/native/linux-x64/
# libnimbrel.so.1, which make dist wrote beside dist/), on its own: the C story built against the native
# folder's headers and that file alone, run against the emulator in an environment that holds
# nothing else of the project. The story prints the file the library was loaded from: it must be
# that one. (What the file needs of the system, describe-native.sh checks as make dist writes it.)
#
#   scripts/dist/test-native.sh <dist folder> <nimbrel-emulator>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
: "${1:?usage: test-native.sh <dist folder> <nimbrel-emulator>}"
native=$top/build-dist/native
emulator=$(realpath "${2:?usage: test-native.sh <dist folder> <nimbrel-emulator>}")
work=$(mktemp -d /tmp/nimbrel-native.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/lib"
cp "$native/linux-x64/libnimbrel.so.1" "$work/lib/"
clean=(env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8)
"${clean[@]}" cc -std=c99 -Wall -Wextra -Werror -I"$native/include" "$top/tests/capi/story.c" \
  -o "$work/story" "$work/lib/libnimbrel.so.1" -Wl,-rpath,'$ORIGIN/lib' -pthread
"${clean[@]}" python3 "$top/tests/capi/run_story.py" "$emulator" "$work/story" | tee "$work/story.log"
loaded=$(sed -n 's/^library //p' "$work/story.log")
if [ "$loaded" != "$work/lib/libnimbrel.so.1" ]; then
  echo "test-native: the story loaded '$loaded', not $work/lib/libnimbrel.so.1" >&2
  exit 1
fi
echo "test-native: ok (the story on the distribution build alone: $loaded)"
