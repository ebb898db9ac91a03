#!/usr/bin/env bash
# `make dist-test`: every install test of what make dist wrote, each as
# `scripts/dist/test-<name>.sh <package file> <nimbrel-emulator>`, against the emulator of the
# Debian package (unpacked). A failing test does not stop the others; the run fails if any did.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dist=$top/dist
version=$(cat "$top/VERSION")
arch=$(dpkg --print-architecture)
emulator_deb=$dist/nimbrel-emulator_${version}-1_$arch.deb
if [ ! -f "$emulator_deb" ]; then
  echo "dist-test: no $emulator_deb: run make dist first" >&2
  exit 1
fi
emulator_root=$(mktemp -d /tmp/nimbrel-emulator.XXXXXX)
trap 'rm -rf "$emulator_root"' EXIT
dpkg -x "$emulator_deb" "$emulator_root"
emulator=$emulator_root/usr/bin/nimbrel-emulator

# The file each test installs, by its name.
package_of() {
  case $1 in
    native) echo "$top/build-dist/native/linux-x64/libnimbrel.so.1" ;;
    debian) echo "$dist/libnimbrel-dev_${version}-1_$arch.deb" ;;
    windows) echo "$dist/nimbrel-$version-windows-x64.zip" ;;
    npm) echo "$dist/nimbrel-$version.tgz" ;;
    wheel) ls "$dist"/nimbrel-"$version"-*.whl 2>/dev/null | head -1 ;;
    nuget) echo "$dist/Nimbrel.$version.nupkg" ;;
    unity) echo "$dist/com.nimbrel.sdk-$version.tgz" ;;
  esac
}

passed=0
failed=()
for test in "$top"/scripts/dist/test-*.sh; do
  name=$(basename "$test" .sh)
  name=${name#test-}
  package=$(package_of "$name")
  echo "== test-$name ${package#"$top"/}"
  if [ -z "$package" ] || [ ! -f "$package" ]; then
    echo "dist-test: test-$name has no package to install (${package:-none known})" >&2
    failed+=("$name")
  elif bash "$test" "$package" "$emulator"; then
    passed=$((passed + 1))
  else
    failed+=("$name")
  fi
done
[ ${#failed[@]} -eq 0 ] || echo "dist-test: failed: ${failed[*]}"
echo "dist-test: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
