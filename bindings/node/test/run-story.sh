#!/usr/bin/env bash
# The Node story as an application meets the package: the build installed into a fresh prefix,
# the nimbrel package installed from this folder into a fresh application folder against that
# prefix (found through pkg-config), then the story under node --test against the emulator.
#
#   run-story.sh <build folder> <nimbrel-emulator>
set -euo pipefail
build=$1
emulator=$2
package=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d -t nimbrel-node-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" > /dev/null
mkdir "$work/app"
echo '{"name": "nimbrel-node-story", "private": true}' > "$work/app/package.json"
# --install-links: a copy of the package, built inside the application, never in the source tree.
(cd "$work/app" && PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" NIMBREL_WERROR=1 \
  npm install --no-audit --no-fund --prefer-offline --install-links --foreground-scripts \
  "$package")

# The other ways: the prefix named by CMAKE_PREFIX_PATH (no pkg-config file in reach), and a plain
# `npm install <folder>`, which links the folder (a copy here) and builds inside it.
mkdir "$work/app2"
echo '{"name": "nimbrel-node-prefix", "private": true}' > "$work/app2/package.json"
cp -r "$package" "$work/package"
rm -rf "$work/package/node_modules" "$work/package/build"
(cd "$work/app2" && env -u PKG_CONFIG_PATH CMAKE_PREFIX_PATH="$work/prefix" NIMBREL_WERROR=1 \
  npm install --no-audit --no-fund --prefer-offline "$work/package" > /dev/null)
[ -L "$work/app2/node_modules/nimbrel" ] || { echo "run-story: npm did not link the folder" >&2; exit 1; }
version=$(cd "$work/app2" && node -p "require('nimbrel').version()")
[ "$version" = "$(cd "$work/app" && node -p "require('nimbrel').version()")" ] || {
  echo "run-story: the linked package loads version '$version'" >&2
  exit 1
}

NIMBREL_EMULATOR="$emulator" NODE_PATH="$work/app/node_modules" \
  node --test "$package/test/story.test.js"
