#!/usr/bin/env bash
# The .NET binding's native files for the NuGet and Unity packages, from the distribution's:
#   <output>/linux-x64/libnimbrel.so         the distribution's libnimbrel.so.1, under the name
#                                            the DllImport ("libnimbrel") finds
#   <output>/linux-x64/libnimbrel_dotnet.so  the binding's native half, run path $ORIGIN, needing
#                                            libnimbrel.so beside it
#   <output>/win-x64/libnimbrel.dll          the distribution's nimbrel.dll, renamed: on Windows
#                                            nimbrel.dll would be the managed Nimbrel.dll
#   <output>/win-x64/nimbrel_dotnet.dll      the native half (MinGW-w64), importing libnimbrel.dll
#
#   bindings/dotnet/natives.sh <native folder> <output folder>
#
# Needs cc, patchelf and MinGW-w64. NIMBREL_PACK_DEV=1 accepts a libnimbrel.so.1 that needs
# libraries outside the package (the ordinary build), with a warning.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/dist/package-common.sh"
[ $# = 2 ] || die "usage: natives.sh <native folder> <output folder>"
native=$(cd "$1" && pwd)
linux=$(native_file "$native" linux-x64/libnimbrel.so.1)
windows=$(native_file "$native" win-x64/nimbrel.dll)
native_file "$native" include/nimbrel/nimbrel.h > /dev/null
mkdir -p "$2/linux-x64" "$2/win-x64"
out=$(cd "$2" && pwd)
work=$(mktemp -d -t nimbrel-natives-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Linux: the half links against the library's soname, then names the file the package holds.
cp "$linux" "$work/libnimbrel.so.1"
cp "$linux" "$out/linux-x64/libnimbrel.so"
half=$out/linux-x64/libnimbrel_dotnet.so
"${CC:-cc}" -std=c99 -O2 -fPIC -shared -fvisibility=hidden -D_POSIX_C_SOURCE=200809L -Wall -Wextra \
  -Werror -I"$native/include" "$here/native/nimbrel_dotnet.c" -o "$half" \
  -L"$work" -l:libnimbrel.so.1 -lpthread -Wl,-rpath,'$ORIGIN' -Wl,--as-needed
patchelf --replace-needed libnimbrel.so.1 libnimbrel.so "$half"
strip --strip-unneeded "$half"
check_needed "$half" libnimbrel.so $linux_system_libraries
check_needed "$out/linux-x64/libnimbrel.so" $linux_system_libraries
objdump -p "$half" | grep -q 'RUNPATH *\$ORIGIN$' || die "libnimbrel_dotnet.so's run path is not \$ORIGIN"
echo "natives: linux-x64 needs $(symbol_floor "$out"/linux-x64/*)"

# Windows: an import library for the DLL under its new name, from its exports.
cp "$windows" "$out/win-x64/libnimbrel.dll"
{
  echo "LIBRARY libnimbrel.dll"
  echo "EXPORTS"
  x86_64-w64-mingw32-objdump -p "$windows" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^\s*\[ *[0-9]*\] \(\S*\)$/  \1/p'
} > "$work/libnimbrel.def"
x86_64-w64-mingw32-dlltool -d "$work/libnimbrel.def" -D libnimbrel.dll -l "$work/libnimbrel.dll.a"
x86_64-w64-mingw32-gcc-posix -std=c99 -O2 -shared -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror \
  -I"$native/include" "$here/native/nimbrel_dotnet.c" -o "$out/win-x64/nimbrel_dotnet.dll" \
  -L"$work" -l:libnimbrel.dll.a -static-libgcc -Wl,-Bstatic -lpthread -Wl,-Bdynamic -s
windows_system=" libnimbrel.dll KERNEL32.dll msvcrt.dll ADVAPI32.dll bcrypt.dll CRYPT32.dll ole32.dll SHELL32.dll WS2_32.dll USER32.dll "
for dll in nimbrel_dotnet.dll libnimbrel.dll; do
  for import in $(x86_64-w64-mingw32-objdump -p "$out/win-x64/$dll" | awk '/DLL Name:/ { print $3 }'); do
    case "$windows_system" in
      *" $import "*) ;;
      *) die "$dll imports $import, which neither the package nor Windows provides" ;;
    esac
  done
done
