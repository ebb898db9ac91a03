#!/usr/bin/env bash
# Makes the npm package nimbrel-<version>.tgz: the JavaScript API and its types, the addon's
# source (the fallback build), and a prebuilt Node-API addon for linux-x64 in
# prebuilds/linux-x64/, beside the distribution's libnimbrel.so.1, which it finds through its run
# path ($ORIGIN). Where that prebuild loads, installing needs no compiler and no download.
#
#   bindings/node/pack.sh <native folder> <output folder>
#
# <native folder> holds linux-x64/libnimbrel.so.1 and include/nimbrel/ (the distribution build's
# layout). Needs node, npm (the registry, for the Node-API headers the addon is compiled with)
# and a C++ compiler (CXX, default c++). NIMBREL_PACK_DEV=1 accepts a libnimbrel that needs
# libraries outside the package (the ordinary build), with a warning.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/dist/package-common.sh"
pack_arguments "$@"
check_version bindings/node/package.json "$(node -p "require('$here/package.json').version")"
library=$(native_file "$native" linux-x64/libnimbrel.so.1)
native_file "$native" include/nimbrel/nimbrel.h > /dev/null

work=$(mktemp -d -t nimbrel-npm-XXXXXX)
trap 'rm -rf "$work"' EXIT
stage=$work/package
mkdir -p "$stage/src" "$stage/scripts" "$stage/prebuilds/linux-x64"
cp "$here"/{package.json,index.js,index.d.ts,native.js,README.md} "$stage/"
cp "$here/src/addon.cpp" "$stage/src/"
cp "$here"/scripts/{install.js,build.js} "$stage/scripts/"
copy_licenses "$stage"

# The headers the addon compiles against, at the versions package.json names.
mkdir "$work/headers"
echo '{"private": true}' > "$work/headers/package.json"
(cd "$work/headers" && npm install --no-save --no-package-lock --ignore-scripts --no-audit \
  --no-fund --prefer-offline --loglevel=error \
  "node-addon-api@$(node -p "require('$here/package.json').devDependencies['node-addon-api']")" \
  "node-api-headers@$(node -p "require('$here/package.json').devDependencies['node-api-headers']")") > /dev/null

prebuilds=$stage/prebuilds/linux-x64
cp "$library" "$prebuilds/libnimbrel.so.1"
# Against the system's libstdc++ (every Node.js process has one loaded): an old floor (GLIBCXX
# 3.4.21 with GCC 12), where a static C++ runtime would bring this machine's glibc floor in.
"${CXX:-c++}" -std=c++17 -O2 -fPIC -shared -fvisibility=hidden -Wall -Wextra -Wpedantic -Werror \
  -DNAPI_VERSION=8 -DNAPI_CPP_EXCEPTIONS -DNODE_ADDON_API_DISABLE_DEPRECATED \
  -isystem "$work/headers/node_modules/node-api-headers/include" \
  -isystem "$work/headers/node_modules/node-addon-api" -I "$native/include" \
  "$here/src/addon.cpp" -o "$prebuilds/nimbrel.napi.node" \
  -L"$prebuilds" -l:libnimbrel.so.1 -Wl,-rpath,'$ORIGIN' -Wl,--as-needed
strip --strip-unneeded "$prebuilds/nimbrel.napi.node"
check_needed "$prebuilds/nimbrel.napi.node" libnimbrel.so.1 $linux_system_libraries
check_needed "$prebuilds/libnimbrel.so.1" $linux_system_libraries
runpath=$(objdump -p "$prebuilds/nimbrel.napi.node" | awk '$1 == "RUNPATH" { print $2 }')
[ "$runpath" = '$ORIGIN' ] || die "the addon's run path is '$runpath', not \$ORIGIN"
echo "npm: linux-x64 needs $(symbol_floor "$prebuilds"/*)"

tarball=$(cd "$stage" && npm pack --ignore-scripts --pack-destination "$out" --loglevel=error |
  tail -1)
[ "$tarball" = "nimbrel-$version.tgz" ] || die "npm pack made '$tarball'"
echo "npm: $(report_size "$out/$tarball")"
tar -tzvf "$out/$tarball" | awk '{ printf "  %10s  %s\n", $3, $6 }'
