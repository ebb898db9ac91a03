#!/usr/bin/env bash
# The NuGet package as a Mono application's developer installs it: a console project
# (packages.config, as NuGet's classic flow writes it) whose package is installed with
# `nuget install` from a folder feed and whose build imports the package's build/Nimbrel.targets,
# built with xbuild; then the .NET story (bindings/dotnet/tests/Story.cs) in two installations
# against the emulator, with no LD_LIBRARY_PATH, each launch's /proc/<pid>/maps showing where
# libnimbrel.so and libnimbrel_dotnet.so came from (the application's folder, where the targets
# copied the package's files). Then the same application without libnimbrel.so, which must name
# that file; and, where Wine is, the package's Windows natives loaded from one folder.
#
#   scripts/dist/test-nuget.sh <dist/Nimbrel.<version>.nupkg> <nimbrel-emulator>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/package-common.sh"
test_arguments nuget "$@"
version=$(release_version)
[ "$(basename "$artifact")" = "Nimbrel.$version.nupkg" ] || die "$artifact is not Nimbrel.$version.nupkg"
mkdir -p "$work/feed" "$work/home" "$work/app"
cp "$artifact" "$work/feed/"
clean_env=(env -i PATH=/usr/bin:/bin "HOME=$work/home")
app=$work/app
cp "$top/bindings/dotnet/tests/Story.cs" "$app/"
cat > "$app/packages.config" <<XML
<?xml version="1.0" encoding="utf-8"?>
<packages>
  <package id="Nimbrel" version="$version" targetFramework="net46" />
</packages>
XML
cat > "$app/NimbrelStory.csproj" <<XML
<?xml version="1.0" encoding="utf-8"?>
<Project ToolsVersion="4.0" DefaultTargets="Build" xmlns="http://schemas.microsoft.com/developer/msbuild/2003">
  <PropertyGroup>
    <Configuration Condition=" '\$(Configuration)' == '' ">Release</Configuration>
    <OutputType>Exe</OutputType>
    <AssemblyName>NimbrelStory</AssemblyName>
    <TargetFrameworkVersion>v4.6</TargetFrameworkVersion>
    <OutputPath>bin\\</OutputPath>
    <TreatWarningsAsErrors>true</TreatWarningsAsErrors>
  </PropertyGroup>
  <ItemGroup>
    <Reference Include="System" />
    <Reference Include="System.Core" />
    <Reference Include="Nimbrel">
      <HintPath>packages\\Nimbrel.$version\\lib\\net46\\Nimbrel.dll</HintPath>
    </Reference>
  </ItemGroup>
  <ItemGroup>
    <Compile Include="Story.cs" />
    <None Include="packages.config" />
  </ItemGroup>
  <Import Project="\$(MSBuildToolsPath)\\Microsoft.CSharp.targets" />
  <Import Project="packages\\Nimbrel.$version\\build\\Nimbrel.targets" Condition="Exists('packages\\Nimbrel.$version\\build\\Nimbrel.targets')" />
</Project>
XML

(cd "$app" && "${clean_env[@]}" nuget install packages.config -Source "$work/feed" \
  -OutputDirectory packages -NonInteractive > "$work/nuget.log") ||
  { cat "$work/nuget.log"; die "nuget install failed"; }
installed=$app/packages/Nimbrel.$version
(cd "$app" && "${clean_env[@]}" xbuild /nologo /verbosity:quiet NimbrelStory.csproj) ||
  die "xbuild failed"
for pair in linux-x64/native/libnimbrel.so linux-x64/native/libnimbrel_dotnet.so \
  win-x64/native/libnimbrel.dll win-x64/native/nimbrel_dotnet.dll; do
  cmp -s "$installed/runtimes/$pair" "$app/bin/$(basename "$pair")" ||
    die "the build put no copy of the package's runtimes/$pair beside the application"
done
echo "nuget: the build copied the package's natives into bin/: $(cd "$app/bin" && echo *)"

# Each launch, started through this wrapper, writes which files of those names it mapped.
maps_launcher "$work/launch" "$work/maps" mono "$app/bin/NimbrelStory.exe"
"${clean_env[@]}" python3 "$top/tests/capi/run_story.py" "$emulator" "$work/launch" queue
sort -u "$work/maps" | sed 's/^/nuget: loaded /'
expected=$(printf '%s\n' "$app/bin/libnimbrel.so" "$app/bin/libnimbrel_dotnet.so")
[ "$(sort -u "$work/maps")" = "$expected" ] || die "the launches loaded other files than bin/'s"

# Without the library, the error names it.
cp -r "$app/bin" "$work/missing"
rm "$work/missing/libnimbrel.so"
if "${clean_env[@]}" mono "$work/missing/NimbrelStory.exe" default http://127.0.0.1:9 \
  > "$work/missing.log" 2>&1; then
  die "the application ran without libnimbrel.so"
fi
grep -o 'libnimbrel\.so could not be loaded.*search path\.' "$work/missing.log" | head -1 |
  sed 's/^/nuget: without it: /' | grep . || { cat "$work/missing.log"; die "no message names libnimbrel.so"; }

wine=$(command -v wine64 || command -v wine || true)
if [ -n "$wine" ] && command -v x86_64-w64-mingw32-gcc > /dev/null; then
  mkdir "$work/windows"
  cp "$app/bin/libnimbrel.dll" "$app/bin/nimbrel_dotnet.dll" "$work/windows/"
  x86_64-w64-mingw32-gcc -std=c99 -O2 -Wall -Wextra -Werror "$here/nuget-windows-check.c" \
    -o "$work/windows/check.exe"
  # Wine's prefix: the Windows tests' one when it is there (made once), else one of its own.
  prefix=${WINEPREFIX:-$top/build-windows/wine}
  [ -d "$prefix" ] || prefix=$work/wine
  (cd "$work/windows" && WINEDEBUG=-all WINEPREFIX=$prefix "$wine" check.exe) ||
    die "the package's Windows natives failed under Wine"
else
  echo "nuget: no Wine or MinGW here: the Windows natives were not loaded"
fi
