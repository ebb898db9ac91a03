# Sourced by the bindings' pack scripts (bindings/*/pack.sh) and the install tests beside this
# file: the release number, the distribution's native files, the licence texts, sizes.
# shellcheck shell=bash

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# A pack script's arguments, <native folder> <output folder>: sets native and out (absolute, the
# output folder made) and version.
pack_arguments() {
  [ $# = 2 ] || die "usage: $(basename "$0") <native folder> <output folder>"
  native=$(cd "$1" && pwd)
  mkdir -p "$2"
  out=$(cd "$2" && pwd)
  version=$(release_version)
}

# An install test's arguments after its label $1, <package file> <nimbrel-emulator>: sets
# artifact and emulator (absolute), prints the package's size, and makes work, a folder removed
# at exit.
test_arguments() {
  local label=$1
  shift
  [ $# = 2 ] || die "usage: $(basename "$0") <package file> <nimbrel-emulator>"
  artifact=$(realpath "$1")
  emulator=$(realpath "$2")
  [ -f "$artifact" ] || die "no $artifact"
  echo "$label: $(report_size "$artifact")"
  work=$(mktemp -d -t "nimbrel-test-$label-XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# The release number, from the one file that holds it.
release_version() {
  local v
  v=$(cat "$top/VERSION" 2>/dev/null) || die "no VERSION file at $top"
  [[ $v =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "VERSION holds '$v', not a release number"
  echo "$v"
}

# A binding's own metadata must name the release: `check_version <what> <found>`.
check_version() {
  [ "$2" = "$(release_version)" ] || die "$1 says version '$2', VERSION says '$(release_version)'"
}

# One of the distribution's native files: `native_file <native folder> <path inside>`.
native_file() {
  [ -f "$1/$2" ] || die "the native folder $1 has no $2"
  echo "$1/$2"
}

# The licence and the notices of what the native files bundle, copied into a package's folder.
copy_licenses() {
  local dest=$1 found=0 f
  [ -f "$top/LICENSE" ] || die "no LICENSE at $top"
  cp "$top/LICENSE" "$dest/"
  shopt -s nullglob nocaseglob
  for f in "$top"/NOTICE* "$top"/THIRD*PARTY*; do
    [ -f "$f" ] && cp "$f" "$dest/" && found=1
  done
  shopt -u nullglob nocaseglob
  [ $found = 1 ] || die "no NOTICE or third-party notices at $top"
}

# "<file>: <size>" in bytes and KiB.
report_size() {
  local bytes
  bytes=$(stat -c %s "$1")
  echo "$(basename "$1"): $bytes bytes ($((bytes / 1024)) KiB)"
}

# The shared libraries a file needs (its NEEDED entries), one a line.
needed_libraries() {
  objdump -p "$1" | awk '$1 == "NEEDED" { print $2 }'
}

# Fails unless every NEEDED library of the ELF file $1 is one of the remaining arguments. With
# NIMBREL_PACK_DEV=1 (packing the ordinary build, which needs the system's libcurl and the rest)
# it only warns.
check_needed() {
  local file=$1 lib bad=()
  shift
  for lib in $(needed_libraries "$file"); do
    case " $* " in
      *" $lib "*) ;;
      *) bad+=("$lib") ;;
    esac
  done
  [ ${#bad[@]} = 0 ] && return 0
  local why="$(basename "$file") needs ${bad[*]}, which neither the package nor the system provides"
  [ "${NIMBREL_PACK_DEV:-0}" = 1 ] || die "$why"
  echo "$(basename "$0"): warning (NIMBREL_PACK_DEV): $why" >&2
}

# The system libraries a Linux package may rely on (glibc's and the C++ runtime's).
linux_system_libraries="libc.so.6 libm.so.6 libdl.so.2 librt.so.1 libpthread.so.0 ld-linux-x86-64.so.2 libstdc++.so.6 libgcc_s.so.1"

# The newest glibc and libstdc++ symbol versions the ELF files need, as "GLIBC_2.x GLIBCXX_3.4.y
# CXXABI_1.3.z" (a part missing where nothing needs it).
symbol_floor() {
  local prefix floor=()
  for prefix in GLIBC GLIBCXX CXXABI; do
    floor+=("$(objdump -p "$@" | grep -oE "\b${prefix}_[0-9][0-9.]*" | sort -u -V | tail -1)")
  done
  echo ${floor[*]}
}

# Writes the executable script $1 that runs the rest of the arguments (exec, so the same process)
# and, once that process has mapped libnimbrel_dotnet.so, appends the paths of the libnimbrel
# files it mapped to the file $2. For tests/capi/run_story.py, which starts the program itself.
maps_launcher() {
  local script=$1 log=$2
  shift 2
  {
    echo '#!/bin/sh'
    echo '( for i in $(seq 600); do'
    echo '    if grep -q "libnimbrel_dotnet\.so" /proc/$$/maps 2>/dev/null; then'
    echo "      grep -oE '/[^ ]*/libnimbrel(_dotnet)?\.so(\.[0-9]+)*\$' /proc/\$\$/maps | sort -u >> '$log'"
    echo '      exit 0'
    echo '    fi'
    echo '    sleep 0.05'
    echo '  done ) &'
    printf 'exec'
    printf ' %q' "$@"
    echo ' "$@"'
  } > "$script"
  chmod +x "$script"
}
