#!/usr/bin/env bash
# usage: reproducible_test.sh CMAKE SOURCE_DIR BINARY_DIR HOST_BUILD EXECUTABLE...
# The delivered programs carry no path of the machine that built them, and a second checkout
# builds them byte for byte the same: the sources of SOURCE_DIR are copied elsewhere (under a
# name of another length), a Windows tree of the copy is built with the host tools of
# HOST_BUILD, and each EXECUTABLE of the tree BINARY_DIR is compared with its counterpart.
set -euo pipefail
cmake=$1 src=$2 bin=$3 host=$4
shift 4
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-reproducible-XXXXXX")
trap 'rm -rf "$work"' EXIT
copy=$work/second-checkout

status=0
for exe in "$@"; do
  for path in "$src" "$bin"; do
    if grep -q -a -F "$path" "$exe"; then
      echo "$exe holds the path $path" >&2
      status=1
    fi
  done
done

# The copy leaves out the build trees when they are inside the sources.
mkdir -p "$copy"
excluded=()
case $bin in "$src"/*) excluded=(--exclude "./$(dirname "${bin#"$src"/}")") ;; esac
tar -C "$src" "${excluded[@]}" --exclude ./.git -cf - . | tar -C "$copy" -xf -
"$cmake" -S "$copy" -B "$copy/out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$copy/cmake/mingw-i686.cmake" -DVORN_HOST_BUILD="$host" > "$work/configure.log"
targets=()
for exe in "$@"; do targets+=("$(basename "$exe" .exe)"); done
"$cmake" --build "$copy/out" -j "$(nproc)" --target "${targets[@]}" > "$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }

for exe in "$@"; do
  again=$copy/out/${exe#"$bin"/}
  if cmp "$exe" "$again"; then
    echo "$(basename "$exe"): the same $(stat -c %s "$exe") bytes"
  else
    status=1
  fi
done
exit $status
