#!/usr/bin/env bash
# Makes the Unity package com.nimbrel.sdk-<version>.tgz in the Unity Package Manager's layout
# (a tarball whose package/ folder is the package; "Add package from tarball", or unpacked into
# a project's Packages/):
#   package.json                      the manifest, its version checked against VERSION
#   Runtime/Nimbrel.asmdef            the C# sources (bindings/dotnet/src) as the Nimbrel assembly
#   Runtime/Plugins/x86_64/           libnimbrel.so and libnimbrel_dotnet.so (Linux player and
#                                     editor), libnimbrel.dll and nimbrel_dotnet.dll (Windows),
#                                     from bindings/dotnet/natives.sh, each .meta set for its
#                                     platform
#   README.md, LICENSE and the notices, and a .meta beside every file and folder
#
#   bindings/unity/pack.sh <native folder> <output folder>
#
# <native folder> holds linux-x64/libnimbrel.so.1, win-x64/nimbrel.dll and include/nimbrel/ (the
# distribution build's layout). Needs python3, mcs (the sources are compiled once, as Unity
# would) and what natives.sh needs. NIMBREL_PACK_DEV=1 as for natives.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/dist/package-common.sh"
pack_arguments "$@"
name=$(python3 -c "import json, sys; print(json.load(open(sys.argv[1]))['name'])" "$here/package.json")
check_version bindings/unity/package.json \
  "$(python3 -c "import json, sys; print(json.load(open(sys.argv[1]))['version'])" "$here/package.json")"

work=$(mktemp -d -t nimbrel-unity-XXXXXX)
trap 'rm -rf "$work"' EXIT
stage=$work/package
mkdir -p "$stage/Runtime/Plugins/x86_64"
cp "$here/package.json" "$here/README.md" "$stage/"
copy_licenses "$stage"
cp "$here/Nimbrel.asmdef" "$top"/bindings/dotnet/src/*.cs "$stage/Runtime/"
# The sources must compile on their own, as the asmdef's assembly.
mcs -nologo -warnaserror -target:library -out:"$work/Nimbrel.dll" "$stage"/Runtime/*.cs
"$top/bindings/dotnet/natives.sh" "$native" "$work/natives"
cp "$work"/natives/linux-x64/* "$work"/natives/win-x64/* "$stage/Runtime/Plugins/x86_64/"
python3 "$here/metas.py" "$stage"

tarball=$out/$name-$version.tgz
# Sorted, with fixed owners and times: the same files give the same tarball.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$work" -cf - package |
  gzip -n -9 > "$tarball"
echo "unity: $(report_size "$tarball")"
tar -tzvf "$tarball" | awk '$6 !~ /\.meta$/ && $6 !~ /\/$/ { printf "  %10s  %s\n", $3, $6 }'
