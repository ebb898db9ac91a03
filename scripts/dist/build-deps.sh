#!/usr/bin/env bash
# Builds the C dependencies that the distribution build of libnimbrel for Linux links in, from
# Debian's own source packages: mbedTLS, libcurl over it (HTTP and HTTPS only), SQLite and
# utf8proc, as static libraries of position-independent code, so that the one shared library
# carries them inside and needs nothing from the system beyond glibc. Each package is built
# once per version and kept in the build folder (scripts/debian-source.sh).
#
#   scripts/dist/build-deps.sh <folder>     # installs into <folder>/prefix
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "${1:?usage: build-deps.sh <folder>}" && cd "$1" && pwd)
prefix=$out/prefix
jobs=${JOBS:-$(nproc)}
mkdir -p "$prefix/include" "$prefix/lib"
. "$top/scripts/debian-source.sh"

# Each function and datum in a section of its own, so that the library's link keeps only what it
# calls (--gc-sections); nothing exported but through the library's own export list.
cflags="-O2 -fPIC -ffunction-sections -fdata-sections -fvisibility=hidden"

build_sqlite_and_utf8proc gcc ar

# mbedTLS: small, Apache-2.0, supported by this curl; Debian's own configuration of it.
mbedtls=$(version_of mbedtls)
if ! built mbedtls "$mbedtls"; then
  src=$(unpack mbedtls "$mbedtls")
  quietly cmake -S "$src" -B "$out/mbedtls-build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_PROGRAMS=OFF \
    -DENABLE_TESTING=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
    -DMBEDTLS_FATAL_WARNINGS=OFF
  quietly cmake --build "$out/mbedtls-build" -j"$jobs"
  quietly cmake --install "$out/mbedtls-build"
  stamp mbedtls "$mbedtls"
fi

# libcurl over mbedTLS (built again for a new mbedTLS). Without a CA file or folder from the
# library, curl's defaults are Debian's and Ubuntu's places.
v=$(version_of curl)
if ! built curl "$v-mbedtls-$mbedtls"; then
  src=$(unpack curl "$v")
  rm -rf "$out/curl-build"
  quietly cmake -S "$src" -B "$out/curl-build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$cflags" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" "${curl_options[@]}" \
    -DCURL_USE_MBEDTLS=ON -DCURL_USE_OPENSSL=OFF -DMBEDTLS_INCLUDE_DIRS="$prefix/include" \
    -DMBEDTLS_LIBRARY="$prefix/lib/libmbedtls.a" -DMBEDX509_LIBRARY="$prefix/lib/libmbedx509.a" \
    -DMBEDCRYPTO_LIBRARY="$prefix/lib/libmbedcrypto.a" -DCURL_USE_GSSAPI=OFF \
    -DENABLE_THREADED_RESOLVER=ON \
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs
  quietly cmake --build "$out/curl-build" -j"$jobs"
  quietly cmake --install "$out/curl-build"
  stamp curl "$v-mbedtls-$mbedtls"
fi

ln -sfn /usr/include/boost "$prefix/include/boost"
echo "dist deps: $prefix"
