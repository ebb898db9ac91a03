#!/usr/bin/env bash
# The Node track benchmark as an application meets the package: the build installed into a
# fresh prefix, the nimbrel package installed from bindings/node against it (as the story test
# does), the benchmark-only bare_track addon compiled beside it against the same library, and
# node_track.js run against a fresh emulator.
#
#   node_track.sh <build folder> <nimbrel-emulator> [node_track.js options...]
set -euo pipefail
build=$1
emulator=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
package="$here/../../bindings/node"
work=$(mktemp -d -t nimbrel-bench-node-XXXXXX)
emulator_pid=""
trap '[ -n "$emulator_pid" ] && kill "$emulator_pid"; rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" > /dev/null
mkdir "$work/app"
echo '{"name": "nimbrel-bench", "private": true}' > "$work/app/package.json"
(cd "$work/app" && PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" npm install --no-audit --no-fund \
  --prefer-offline --install-links --silent "$package" > /dev/null)
libdir=$(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --variable=libdir nimbrel)
node_include=$(dirname "$(command -v node)")/../include/node
cc -std=c11 -O2 -shared -fPIC -Wall -Wextra -Werror -I"$node_include" -I"$work/prefix/include" \
  "$here/bare_track.c" -o "$work/bare_track.node" -L"$libdir" -lnimbrel -Wl,-rpath,"$libdir"

"$emulator" --port 0 --db "$work/service.sqlite" --api-key bench-key --quiet > "$work/emulator.log" &
emulator_pid=$!
url=""
for _ in $(seq 100); do   # its first line names the URL
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/emulator.log" | head -1) && [ -n "$url" ] && break
  sleep 0.05
done
[ -n "$url" ] || { echo "node_track: the emulator printed no URL" >&2; exit 1; }
node "$here/node_track.js" "$work/app/node_modules/nimbrel" "$work/bare_track.node" "$url" "$@"
