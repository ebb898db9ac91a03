#!/usr/bin/env bash
# The npm package as its users install it: `npm install <tarball>` into a fresh application, with
# a PATH of only node and npm (no compiler, make, python or pkg-config), an empty npm cache and
# --offline (so nothing is downloaded), no variable of ours, and npm running its install step
# with /bin/sh by its full path (npm looks for "sh" on PATH otherwise); then a second
# `npm install` in that folder, an install with install scripts turned off (as npm's allowScripts
# may), and the Node story against the emulator. Prints the package's size, the install's time
# and where the addon and libnimbrel were loaded from (/proc/self/maps).
#
#   scripts/dist/test-npm.sh <dist/nimbrel-<version>.tgz> <nimbrel-emulator>
set -euo pipefail
source "$(dirname "$0")/package-common.sh"
test_arguments npm "$@"
tarball=$artifact
mkdir -p "$work/bin" "$work/home" "$work/app"
ln -s "$(command -v node)" "$work/bin/node"
ln -s "$(command -v npm)" "$work/bin/npm"
for tool in cc c++ gcc g++ make python3 pkg-config; do
  if PATH=$work/bin command -v "$tool" > /dev/null; then die "$tool is on the test's PATH"; fi
done
echo '{"name": "nimbrel-npm-test", "private": true}' > "$work/app/package.json"
clean_env=(env -i "PATH=$work/bin" "HOME=$work/home" "npm_config_cache=$work/home/cache"
  npm_config_script_shell=/bin/sh npm_config_offline=true npm_config_audit=false npm_config_fund=false
  npm_config_update_notifier=false)

started=$(date +%s%N)
(cd "$work/app" && "${clean_env[@]}" npm install --foreground-scripts "$tarball")
echo "npm: installed in $(( ($(date +%s%N) - started) / 1000000 )) ms"
# A later install in the same folder (another dependency, a CI step) runs the install step again.
(cd "$work/app" && "${clean_env[@]}" npm install --foreground-scripts > /dev/null)
package=$work/app/node_modules/nimbrel
[ ! -e "$package/build" ] || die "the install built the addon from source"

# Where a process of the application in $1 loaded the native files from.
loaded_from() {
  (cd "$1" && "${clean_env[@]}" node -e '
    const nimbrel = require("nimbrel");
    const maps = require("node:fs").readFileSync("/proc/self/maps", "utf8").split("\n");
    const loaded = (name) => [...new Set(maps.filter((l) => l.endsWith("/" + name))
      .map((l) => l.slice(l.indexOf("/"))))];
    const expected = require("node:path").join(process.cwd(), "node_modules/nimbrel/prebuilds/linux-x64");
    for (const name of ["nimbrel.napi.node", "libnimbrel.so.1"]) {
      const files = loaded(name);
      console.log(`npm: ${name} loaded from ${files.join(", ") || "nowhere"}`);
      if (files.length !== 1 || !files[0].startsWith(expected + "/")) process.exit(1);
    }
    console.log(`npm: nimbrel.version() = ${nimbrel.version()}`);
  ')
}
loaded_from "$work/app"

mkdir "$work/no-scripts"
echo '{"name": "nimbrel-npm-no-scripts", "private": true}' > "$work/no-scripts/package.json"
(cd "$work/no-scripts" && "${clean_env[@]}" npm install --ignore-scripts "$tarball" > /dev/null)
echo "npm: installed with --ignore-scripts:"
loaded_from "$work/no-scripts"

test_dir=$top/bindings/node/test
(cd "$work/app" && "${clean_env[@]}" NIMBREL_EMULATOR="$emulator" \
  NODE_PATH="$work/app/node_modules" node --test "$test_dir/story.test.js")
