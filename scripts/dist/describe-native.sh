#!/usr/bin/env bash
# Prints what each native file of a native folder (make dist) needs from the system: its size,
# the libraries it names, and for Linux the newest glibc, GLIBCXX and GCC symbol versions it
# asks for (the manylinux floor). Fails when a file exports more than the library's own
# functions or needs a library that is not the system's.
#
#   scripts/dist/describe-native.sh <native folder>
set -euo pipefail
native=${1:?usage: describe-native.sh <native folder>}
so=$native/linux-x64/libnimbrel.so.1
dll=$native/win-x64/nimbrel.dll
fail() { echo "describe-native: $*" >&2; exit 1; }

needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
for lib in $needed; do
  case $lib in
    libc.so.6 | libm.so.6 | libgcc_s.so.1 | ld-linux-x86-64.so.2 | libpthread.so.0 | libdl.so.2 | librt.so.1) ;;
    *) fail "$so needs $lib, which is not on the manylinux list of system libraries" ;;
  esac
done
newest() { objdump -T "$so" | grep -o "(\?$1_[0-9.]*" | tr -d '(' | sort -V | tail -1; }
exported=$(objdump -T "$so" | awk '$2 ~ /^[gwu]$/ && $4 != "*UND*" && $4 != "*ABS*" {print $NF}' |
  grep -v '^nimbrel_' || true)
[ -z "$exported" ] || fail "$so exports more than the C interface: $exported"
echo "linux-x64/libnimbrel.so.1: $(stat -c %s "$so") bytes; NEEDED $needed"
echo "  floor: $(newest GLIBC) $(newest GLIBCXX) $(newest GCC)"

imports=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n 's/.*DLL Name: //p' | tr '\n' ' ')
for lib in $imports; do
  case ${lib,,} in
    advapi32.dll | bcrypt.dll | crypt32.dll | kernel32.dll | msvcrt.dll | ole32.dll | shell32.dll | \
      user32.dll | ws2_32.dll | secur32.dll | iphlpapi.dll | normaliz.dll) ;;
    *) fail "$dll imports $lib, which is not Windows' own" ;;
  esac
done
echo "win-x64/nimbrel.dll: $(stat -c %s "$dll") bytes; imports $imports"
