#!/usr/bin/env bash
# Makes the NuGet package Nimbrel.<version>.nupkg:
#   lib/net46/Nimbrel.dll                 the managed API (mcs, against .NET Framework 4.6's
#                                         reference assemblies; Mono, Unity, .NET Framework, .NET)
#   runtimes/linux-x64/native/            libnimbrel.so (the distribution's libnimbrel.so.1 under
#                                         the name the DllImport finds) and libnimbrel_dotnet.so,
#                                         the binding's native half, run path $ORIGIN
#   runtimes/win-x64/native/              libnimbrel.dll (the distribution's nimbrel.dll) and
#                                         nimbrel_dotnet.dll (MinGW-w64)
#   build/Nimbrel.targets                 copies them beside a Mono or .NET Framework application
#   LICENSE and the notices
#
#   bindings/dotnet/pack.sh <native folder> <output folder>
#
# <native folder> holds linux-x64/libnimbrel.so.1, win-x64/nimbrel.dll and include/nimbrel/ (the
# distribution build's layout). Needs mcs and Mono's reference assemblies (mono-devel), nuget,
# and what natives.sh needs (cc, patchelf, MinGW-w64). NIMBREL_PACK_DEV=1 accepts a
# libnimbrel.so.1 that needs libraries outside the package (the ordinary build), with a warning.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/dist/package-common.sh"
pack_arguments "$@"
api=/usr/lib/mono/4.6-api
[ -f "$api/mscorlib.dll" ] || die "no .NET Framework 4.6 reference assemblies in $api (mono-devel)"

work=$(mktemp -d -t nimbrel-nuget-XXXXXX)
trap 'rm -rf "$work"' EXIT
stage=$work/package
mkdir -p "$stage/lib/net46" "$stage/build" "$stage/runtimes/linux-x64/native" \
  "$stage/runtimes/win-x64/native"

cat > "$work/AssemblyInfo.cs" <<CS
using System.Reflection;
[assembly: AssemblyTitle("Nimbrel")]
[assembly: AssemblyVersion("$version.0")]
[assembly: AssemblyFileVersion("$version.0")]
[assembly: AssemblyInformationalVersion("$version")]
CS
mcs -nologo -warnaserror -optimize+ -target:library -nostdlib -r:"$api/mscorlib.dll" \
  -r:"$api/System.dll" -r:"$api/System.Core.dll" -out:"$stage/lib/net46/Nimbrel.dll" \
  "$here"/src/*.cs "$work/AssemblyInfo.cs"

"$here/natives.sh" "$native" "$work/natives"
for rid in linux-x64 win-x64; do cp "$work/natives/$rid"/* "$stage/runtimes/$rid/native/"; done

cp "$here/package/Nimbrel.targets" "$stage/build/"
sed "s/@VERSION@/$version/" "$here/package/Nimbrel.nuspec" > "$stage/Nimbrel.nuspec"
copy_licenses "$stage"
rm -f "$out/Nimbrel.$version.nupkg"
(cd "$stage" && nuget pack Nimbrel.nuspec -BasePath . -OutputDirectory "$out" -NoPackageAnalysis \
  -NonInteractive > "$work/nuget.log") || { cat "$work/nuget.log" >&2; die "nuget pack failed"; }
package=$out/Nimbrel.$version.nupkg
[ -f "$package" ] || die "nuget pack made no $package"
echo "nuget: $(report_size "$package")"
unzip -l "$package" | awk 'NR > 3 && $4 != "" && $1 ~ /^[0-9]+$/ { printf "  %10s  %s\n", $1, $4 }'
