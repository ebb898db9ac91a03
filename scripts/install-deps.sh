#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking libnimbrel need
# (chromium: the emulator console's test drives it headless).
# Idempotent: packages already present are left alone and apt is not touched at all.
set -euo pipefail

packages=(
  build-essential cmake pkg-config make
  clang clang-14 libclang-rt-14-dev clang-format
  libcurl4-openssl-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev sqlite3
  libutf8proc-dev
  libgtest-dev libgmock-dev googletest
  libcpp-httplib-dev
  openssl  # the TLS tests make their authority and the service's certificate with it
  libbenchmark-dev
  python3 curl
  abigail-tools
  python3-pytest python3-pip python3-setuptools mono-mcs mono-runtime
  chromium
  xvfb xdg-utils desktop-file-utils libglib2.0-bin
  # The Windows build (make windows): MinGW-w64, Wine to run it, tcl to make SQLite's
  # amalgamation from Debian's source package.
  mingw-w64 wine wine64 tcl
  # make dist: the Debian packages (dpkg-buildpackage, debhelper, lintian), the Windows SDK zip
  # (llvm-dlltool for MSVC's import library, lld-link to test it, zip and unzip).
  dpkg-dev debhelper lintian llvm lld zip unzip
  qt6-base-dev  # the Qt adapter's story (bindings/qt)
  # The bindings' packages and their install tests: the NuGet package and the Mono project
  # that installs it, the .NET native half's library name, the wheel's fresh virtualenvs.
  nuget mono-devel mono-xbuild patchelf python3-venv
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
