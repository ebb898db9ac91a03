#!/usr/bin/env bash
# Makes the Python wheel nimbrel-<version>-py3-none-<platform>.whl with the distribution's
# libnimbrel.so.1 inside (nimbrel/libnimbrel.so.1, which the package loads first). The platform
# tag is the manylinux one that the library's needs allow, printed with the glibc and GLIBCXX
# floor found; a library that needs a library outside the manylinux system list fails the pack.
#
#   bindings/python/pack.sh <native folder> <output folder>
#
# <native folder> holds linux-x64/libnimbrel.so.1 (the distribution build's layout). Needs
# python3 (3.8 or later) and objdump. NIMBREL_PACK_DEV=1 packs a library that is not manylinux
# (the ordinary build) with the plain linux_x86_64 tag instead, with a warning.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/dist/package-common.sh"
[ $# = 2 ] || die "usage: pack.sh <native folder> <output folder>"
library=$(native_file "$1" linux-x64/libnimbrel.so.1)
mkdir -p "$2"
check_version bindings/python/pyproject.toml \
  "$(sed -n 's/^version = "\(.*\)"$/\1/p' "$here/pyproject.toml")"

licenses=$(mktemp -d -t nimbrel-wheel-XXXXXX)
trap 'rm -rf "$licenses"' EXIT
copy_licenses "$licenses"
arguments=(--library "$library" --out "$2")
for f in "$licenses"/*; do arguments+=(--license "$f"); done
[ "${NIMBREL_PACK_DEV:-0}" = 1 ] && arguments+=(--dev)
rm -f "$2/nimbrel-$(release_version)"-*.whl
PYTHONDONTWRITEBYTECODE=1 python3 "$here/nimbrel_build.py" "${arguments[@]}"
wheel=$(ls "$2/nimbrel-$(release_version)"-*.whl)
echo "wheel: $(report_size "$wheel")"
python3 -m zipfile -l "$wheel" | sed 's/^/  /'
