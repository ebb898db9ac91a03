#!/usr/bin/env bash
# `make dist-test`: every install test of what make dist wrote, each as
# `scripts/dist/test-<name>.sh <dist folder> <nimbrel-emulator>`, against the emulator of the
# Debian package (unpacked). A failing test does not stop the others; the run fails if any did.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dist=$top/dist
arch=$(dpkg --print-architecture)
emulator_deb=$(ls "$dist"/nimbrel-emulator_*_"$arch".deb 2>/dev/null | head -1)
if [ -z "$emulator_deb" ]; then
  echo "dist-test: no packages in $dist: run make dist first" >&2
  exit 1
fi
emulator_root=$(mktemp -d /tmp/nimbrel-emulator.XXXXXX)
trap 'rm -rf "$emulator_root"' EXIT
dpkg -x "$emulator_deb" "$emulator_root"
emulator=$emulator_root/usr/bin/nimbrel-emulator

passed=0
failed=()
for test in "$top"/scripts/dist/test-*.sh; do
  name=$(basename "$test" .sh)
  echo "== $name"
  if bash "$test" "$dist" "$emulator"; then
    passed=$((passed + 1))
  else
    failed+=("$name")
  fi
done
[ ${#failed[@]} -eq 0 ] || echo "dist-test: failed: ${failed[*]}"
echo "dist-test: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
