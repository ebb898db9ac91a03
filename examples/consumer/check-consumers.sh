#!/usr/bin/env bash
# Consumes the library every way an application can, from a build folder that is built:
#   1. the CMake package (find_package) of a fresh install: C++ and C hosts, static and shared,
#      and a C-only project (no C++ compiler) with the shared library;
#   2. the C story program and the Python (ctypes) story against the installed library and the
#      installed emulator;
#   3. pkg-config, from a copy of the install moved elsewhere, with the README's commands as
#      printed: C and C++ against the shared library (with its rpath), C against the static one;
#   4. add_subdirectory of the source tree, which must build no tools and force no -Werror.
# Usage: check-consumers.sh <build folder>
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
jobs=${JOBS:-6}
prefix=$build/consumer-prefix
moved=$build/consumer-moved
work=$build/consumer-work
step() { printf '== %s\n' "$*"; }

rm -rf "$prefix" "$moved" "$work" "$build/consumer-installed" "$build/consumer-c-only" \
  "$build/consumer-subdir"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" > /dev/null

step "CMake package: C++ and C, static and shared"
cmake -S "$source_dir/examples/consumer" -B "$build/consumer-installed" \
  -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$build/consumer-installed" -j"$jobs" > /dev/null
for program in consumer consumer_c consumer_shared consumer_shared_c; do
  "$build/consumer-installed/$program"
done
# Without a C++ compiler: the package must not look for Boost or the other C++ dependencies.
cmake -S "$source_dir/examples/consumer/c-only" -B "$build/consumer-c-only" \
  -DCMAKE_PREFIX_PATH="$prefix" > "$work/c-only.log" 2>&1 || { cat "$work/c-only.log"; exit 1; }
if grep -q 'Boost\|CXX compiler' "$work/c-only.log"; then
  cat "$work/c-only.log"
  echo "the C-only project looked for C++ or its dependencies"
  exit 1
fi
cmake --build "$build/consumer-c-only" -j"$jobs" > /dev/null
"$build/consumer-c-only/consumer_c_only"

step "The story in C and in Python against the installed library and emulator"
pc_dir=$(dirname "$(find "$prefix" -name nimbrel.pc)")
export PKG_CONFIG_PATH=$pc_dir
libdir=$(pkg-config --variable=libdir nimbrel)
cc -std=c99 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags nimbrel) \
  "$source_dir/tests/capi/story.c" -o "$work/story" $(pkg-config --libs nimbrel) -pthread \
  -Wl,-rpath,"$libdir"
python3 "$source_dir/tests/capi/run_story.py" "$prefix/bin/nimbrel-emulator" "$work/story" |
  tail -1
python3 "$source_dir/tests/capi/run_story.py" "$prefix/bin/nimbrel-emulator" \
  python3 "$source_dir/tests/capi/story.py" "$libdir/libnimbrel.so" | tail -1

step "pkg-config, from the install moved to another folder"
cp -a "$prefix" "$moved"
rm -rf "$prefix"
export PKG_CONFIG_PATH=${pc_dir/#$prefix/$moved}
# Only our own flag: the include folder of the moved copy.
cflags=$(pkg-config --cflags nimbrel)
read -r -a flags <<<"$cflags"
if [ ${#flags[@]} -ne 1 ] || [ "$(realpath -m "${flags[0]#-I}")" != "$moved/include" ]; then
  echo "pkg-config --cflags: '$cflags'"
  exit 1
fi
# The README's commands, word for word but for the file names and the warning flags.
cd "$work"
cp "$source_dir/examples/consumer/main.c" app.c
cp "$source_dir/examples/consumer/main.cpp" app.cpp
c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror app.cpp $(pkg-config --cflags --libs nimbrel) \
    -Wl,-rpath,"$(pkg-config --variable=libdir nimbrel)" -o cxx_shared
cc -std=c99 -Wall -Wextra -Wpedantic -Werror app.c $(pkg-config --cflags --libs nimbrel) \
    -Wl,-rpath,"$(pkg-config --variable=libdir nimbrel)" -o c_shared
cc -std=c99 -Wall -Wextra -Wpedantic -Werror app.c $(pkg-config --cflags --libs nimbrel-static) -o c_static
cd - > /dev/null
if ! ldd "$work/c_shared" | grep -q "$moved/.*libnimbrel.so"; then
  ldd "$work/c_shared"
  echo "c_shared does not load the moved shared library"
  exit 1
fi
if ldd "$work/c_static" | grep -q libnimbrel; then
  echo "c_static is linked to the shared library"
  exit 1
fi
for program in c_shared c_static cxx_shared; do
  "$work/$program"
done

step "add_subdirectory of the source tree"
cmake -S "$source_dir/examples/consumer" -B "$build/consumer-subdir" \
  -DNIMBREL_SOURCE_DIR="$source_dir" > /dev/null
cmake --build "$build/consumer-subdir" -j"$jobs" > /dev/null
"$build/consumer-subdir/consumer"
"$build/consumer-subdir/consumer_c"
if grep -rq -- '-Werror' "$build"/consumer-subdir/nimbrel/src/*/CMakeFiles/nimbrel_*.dir/flags.make; then
  echo "add_subdirectory compiles the library with -Werror"
  exit 1
fi
if [ -e "$build/consumer-subdir/nimbrel/tools" ] || [ -e "$build/consumer-subdir/nimbrel/tests" ]; then
  echo "add_subdirectory configured the tools or the tests"
  exit 1
fi
echo "consumers: ok"
