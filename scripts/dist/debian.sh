#!/usr/bin/env bash
# The Debian packages, from the debian/ folder with dpkg-buildpackage: libnimbrel1 (the shared
# library, with its symbols file), libnimbrel-dev and nimbrel-emulator, built against Debian's
# own libraries and checked by lintian (an error fails). The tree is copied into
# build-dist/debian first, since dpkg-buildpackage works in the tree and writes its packages
# beside it; debian/changelog is written there from VERSION, the one place the release is kept.
#
#   scripts/dist/debian.sh <dist folder>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dist=$(cd "${1:?usage: debian.sh <dist folder>}" && pwd)
jobs=${JOBS:-$(nproc)}
version=$(cat "$top/VERSION")
stage=$top/build-dist/debian
tree=$stage/nimbrel-$version
rm -rf "$stage" && mkdir -p "$tree"

# The tree as git sees it (tracked files, and new ones not ignored), or all of it but the builds.
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$top" && git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$tree"
  date=$(git -C "$top" log -1 --format=%cD)
else
  (cd "$top" && tar --exclude='./build*' --exclude=./dist -cf - .) | tar -xf - -C "$tree"
  date=$(date -R)
fi
maintainer=$(sed -n 's/^Maintainer: //p' "$top/debian/control")
cat > "$tree/debian/changelog" <<CHANGES
nimbrel ($version-1) unstable; urgency=medium

  * Release $version (CHANGELOG.md says what changed).

 -- $maintainer  $date
CHANGES

(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs noddebs" dpkg-buildpackage -b -us -uc \
  >"$stage/build.log" 2>&1) || { tail -40 "$stage/build.log"; exit 1; }
changes=$(ls "$stage"/nimbrel_"$version"-1_*.changes)
lintian --fail-on error --tag-display-limit 0 "$changes" >"$stage/lintian.log" 2>&1 ||
  { cat "$stage/lintian.log"; exit 1; }
grep -v '^running with root privileges' "$stage/lintian.log" || true
cp "$stage"/*.deb "$dist/"
echo "debian: $(cd "$dist" && ls ./*.deb | tr '\n' ' ')"
