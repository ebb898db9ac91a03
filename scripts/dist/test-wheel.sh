#!/usr/bin/env bash
# The wheel as its users install it: in a fresh `python3 -m venv` of each Python here (Debian's,
# and the one first on PATH when it is another), `pip install --no-index <wheel>`, with none of
# NIMBREL_LIBRARY, PKG_CONFIG_PATH or LD_LIBRARY_PATH set; then the story in two installations
# against the emulator (tests/capi/run_story.py), each process checking that libnimbrel came
# from the installed package (/proc/self/maps). Prints the wheel's size and what it saw.
#
#   scripts/dist/test-wheel.sh <dist/nimbrel-<version>-*.whl> <nimbrel-emulator>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/package-common.sh"
test_arguments wheel "$@"
wheel=$artifact
pythons=(/usr/bin/python3)
first=$(command -v python3)
[ "$(realpath "$first")" = /usr/bin/python3.11 ] || [ "$first" = /usr/bin/python3 ] ||
  pythons+=("$first")
for python in "${pythons[@]}"; do
  venv=$work/venv-$(basename "$(dirname "$python")")
  clean_env=(env -i "PATH=$venv/bin:/usr/bin:/bin" "HOME=$work/home" PIP_DISABLE_PIP_VERSION_CHECK=1
    PYTHONDONTWRITEBYTECODE=1)
  "${clean_env[@]}" "$python" -m venv "$venv"
  "${clean_env[@]}" "$venv/bin/pip" install --quiet --no-index "$wheel"
  echo "wheel: installed into a venv of $("$venv/bin/python" --version) ($python)"
  (cd "$work" && "${clean_env[@]}" "$venv/bin/python" "$top/tests/capi/run_story.py" "$emulator" \
    "$venv/bin/python" "$here/wheel_story.py")
done
