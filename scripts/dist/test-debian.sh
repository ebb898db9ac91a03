#!/usr/bin/env bash
# The Debian packages as a developer unpacks them (dpkg -x, into an empty folder): the C story
# (tests/capi/story.c) built with pkg-config against libnimbrel-dev, run against libnimbrel1 and
# the packaged nimbrel-emulator, in an environment that holds nothing else of the project. The
# story prints the file the library was loaded from: it must be the package's.
#
#   scripts/dist/test-debian.sh <libnimbrel-dev_<version>-1_<arch>.deb> [<nimbrel-emulator>]
#
# The other two packages are taken from beside the first; the emulator that runs is the
# packaged one (the second argument is not used).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dev=$(realpath "${1:?usage: test-debian.sh <libnimbrel-dev_<version>-1_<arch>.deb> [<nimbrel-emulator>]}")
dist=$(dirname "$dev")
version=$(cat "$top/VERSION")
work=$(mktemp -d /tmp/nimbrel-debian.XXXXXX)
trap 'rm -rf "$work"' EXIT

root=$work/root
for package in libnimbrel1 libnimbrel-dev nimbrel-emulator; do
  deb=$dist/${package}_${version}-1_$(dpkg --print-architecture).deb
  echo "test-debian: $(basename "$deb"): $(stat -c %s "$deb") bytes"
  dpkg -x "$deb" "$root"
done
libdir=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
clean=(env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8)
"${clean[@]}" PKG_CONFIG_PATH="$libdir/pkgconfig" sh -c \
  'cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags nimbrel) "$1" -o "$2" \
     $(pkg-config --libs nimbrel) -pthread' sh "$top/tests/capi/story.c" "$work/story"
"${clean[@]}" LD_LIBRARY_PATH="$libdir" python3 "$top/tests/capi/run_story.py" \
  "$root/usr/bin/nimbrel-emulator" "$work/story" | tee "$work/story.log"
loaded=$(sed -n 's/^library //p' "$work/story.log")
if [ "$loaded" != "$libdir/libnimbrel.so.$version" ]; then
  echo "test-debian: the story loaded '$loaded', not the package's $libdir/libnimbrel.so.$version" >&2
  exit 1
fi
echo "test-debian: ok (story built with pkg-config from libnimbrel-dev, $loaded, packaged emulator)"
