#!/usr/bin/env bash
# usage: vornbuild_test.sh VORNBUILD WINE_RUN SOURCE_DIR
# scripts/vornbuild, on the trees as they are built: the probe of openprobe (a program on the
# Unix library with primitives of its own), built in two directories, is the same bytes in both
# and holds neither path, and runs under wine; so does a program on the standard library alone.
set -euo pipefail
vornbuild=$1 wine_run=$2 src=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-vornbuild-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# expect_run DIRECTORY EXPECTED PROGRAM ARGS...: the program's output there is EXPECTED.
expect_run() {
  local dir=$1 expected=$2; shift 2
  local out
  out=$(cd "$dir" && timeout 120 "$wine_run" "$@" </dev/null | tr -d '\r') || fail "status $? of $*"
  [ "$out" = "$(printf "$expected")" ] || fail "output of $*: $out"
}

for dir in first a-second-directory; do
  mkdir -p "$work/$dir"
  cp "$src/openprobe/openprobe_main.vn" "$src/openprobe/openprobe_aux.cpp" "$work/$dir/"
  (cd "$work/$dir" &&
     "$vornbuild" --no-build --unix --primitives openprobe_aux.cpp -o probe.exe openprobe_main.vn)
done
cmp "$work/first/probe.exe" "$work/a-second-directory/probe.exe" || fail "the probe differs"
for path in "$work" "$src"; do
  ! grep -q -a -F "$path" "$work/first/probe.exe" || fail "the probe holds the path $path"
done
expect_run "$work/first" '#1: open\n#2: closed' ./probe.exe x 2 2

printf '(print_string "hello")\n' > "$work/hello.vn"
(cd "$work" && "$vornbuild" --no-build -o hello.exe hello.vn)
expect_run "$work" 'hello' ./hello.exe

if err=$("$vornbuild" --no-build -o "$work/none.exe" "$work/missing.vn" 2>&1); then
  fail "a missing source built"
fi
[ "$err" = "vornbuild: $work/missing.vn: no such file" ] || fail "error of a missing source: $err"
"$vornbuild" --help | grep -q '^usage: scripts/vornbuild' || fail "--help"

[ $failures = 0 ] && echo "vornbuild: all checks passed"
exit $((failures > 0))
