#!/usr/bin/env bash
# The Unity package as the Package Manager reads it, short of Unity itself: the tarball's
# package/ folder with its manifest at the release's version, a .meta beside every file and
# folder, each native plugin's .meta enabled for its own platform only; then its C# sources
# compiled with the .NET story (bindings/dotnet/tests/Story.cs) and run under Mono with the
# Linux plugins beside them, as a Linux player has them in one folder, against the emulator,
# with the libraries each launch mapped (/proc/<pid>/maps).
#
#   scripts/dist/test-unity.sh <dist/com.nimbrel.sdk-<version>.tgz> <nimbrel-emulator>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/package-common.sh"
test_arguments unity "$@"
tar -xzf "$artifact" -C "$work"
package=$work/package
[ -f "$package/package.json" ] || die "no package/package.json in the tarball"
check_version "the Unity manifest" \
  "$(python3 -c "import json, sys; print(json.load(open(sys.argv[1]))['version'])" "$package/package.json")"

missing=$(cd "$package" && find . -mindepth 1 ! -name '*.meta' | while read -r asset; do
  [ -f "$asset.meta" ] || echo "$asset"; done)
[ -z "$missing" ] || die "assets without a .meta: $missing"
plugins=$package/Runtime/Plugins/x86_64
for plugin in "$plugins"/*.so "$plugins"/*.dll; do
  case $plugin in *.so) on=Linux64 off=Win64 os=Linux ;; *) on=Win64 off=Linux64 os=Windows ;; esac
  python3 - "$plugin.meta" "$on" "$off" "$os" <<'PY' || die "$(basename "$plugin").meta: wrong platforms"
import sys
text, on, off, os_name = open(sys.argv[1]).read(), sys.argv[2], sys.argv[3], sys.argv[4]
blocks = {b.split("\n")[1].strip(): b for b in text.split("  - first:")[1:]}
assert "enabled: 1" in blocks["Standalone: " + on] and "enabled: 0" in blocks["Standalone: " + off]
assert "enabled: 1" in blocks["Editor: Editor"] and "OS: " + os_name in blocks["Editor: Editor"]
PY
done
echo "unity: every asset has its .meta; the plugins are set for Linux64 (.so) and Win64 (.dll)"

mkdir "$work/player"
mcs -nologo -warnaserror -r:System.Core -out:"$work/player/NimbrelStory.exe" \
  "$package"/Runtime/*.cs "$top/bindings/dotnet/tests/Story.cs"
cp "$plugins"/*.so "$work/player/"
maps_launcher "$work/launch" "$work/maps" mono "$work/player/NimbrelStory.exe"
env -i PATH=/usr/bin:/bin "HOME=$work" python3 "$top/tests/capi/run_story.py" "$emulator" \
  "$work/launch" queue
sort -u "$work/maps" | sed 's/^/unity: loaded /'
[ "$(sort -u "$work/maps")" = "$(printf '%s\n' "$work/player/libnimbrel.so" \
  "$work/player/libnimbrel_dotnet.so")" ] || die "the launches loaded other files than the plugins"
