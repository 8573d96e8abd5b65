#!/usr/bin/env bash
# usage: delivered_test.sh WINE_RUN DIRECTORY CASE
# End-to-end checks of the delivered programs under wine, each in a scratch directory holding
# copies of spawncheck.exe and spawncheck_leap.exe (openprobe) from DIRECTORY. CASE is one of
# probe, spawncheck-create, spawncheck-execv. Exit status 0: passed; else failed.
set -euo pipefail
wine_run=$1 dir=$2 case=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-delivered-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp "$dir/spawncheck.exe" "$dir/spawncheck_leap.exe" "$scratch/"
cd "$scratch"

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# run NAME EXE ARGS...: runs the program with no standard input; out.txt and err.txt receive
# its output without carriage returns, $status its exit status.
run() {
  local exe=$1; shift
  set +e
  timeout 120 "$wine_run" "$exe" "$@" </dev/null >out.raw 2>err.raw
  status=$?
  set -e
  tr -d '\r' < out.raw > out.txt
  tr -d '\r' < err.raw > err.txt
}

# expect_output TEXT: out.txt holds exactly TEXT (printf escapes).
expect_output() {
  printf "$1" > expected.txt
  diff -u expected.txt out.txt >&2 || fail "output of: $what"
}

expect_status() { [ "$status" = "$1" ] || fail "status $status, not $1, of: $what"; }
expect_no_errors() { [ ! -s err.txt ] || { cat err.txt >&2; fail "standard error of: $what"; }; }
expect_absent() { for f; do [ ! -e "$f" ] || fail "$f remains after: $what"; done; }

# wait_until_absent FILE...: waits (at most a minute) until the files are gone.
wait_until_absent() {
  local i
  for i in $(seq 600); do
    local all=1
    for f; do [ ! -e "$f" ] || all=0; done
    [ $all = 1 ] && return 0
    sleep 0.1
  done
}

# The report of 21 probes, "open" at the positions given and "closed" elsewhere.
report() {
  local i text=""
  for i in $(seq 21); do
    if [[ " $* " == *" $i "* ]]; then text+="#$i: open\n"; else text+="#$i: closed\n"; fi
  done
  printf '%s' "$text"
}

case $case in
probe)
  what="a descriptor probed twice"; run spawncheck_leap.exe x 2 2
  expect_output "#1: open\n#2: closed\n"; expect_status 0
  what="numbers that are not whole or are negative, hexadecimal and octal"
  run spawncheck_leap.exe x 12abc -1 "" 0x2 2 02 0x
  expect_output "#1: parsing error\n#2: parsing error\n#3: parsing error\n#4: open\n#5: closed\n#6: closed\n#7: parsing error\n"
  expect_status 0
  what="hexadecimal 0x10 is descriptor 16"; run spawncheck_leap.exe x 0x10 16 020
  expect_output "#1: closed\n#2: closed\n#3: closed\n"; expect_status 0; expect_no_errors
  what="no descriptor arguments"; run spawncheck_leap.exe anything
  expect_output ""; expect_status 0; expect_no_errors
  what="no argument at all"; run spawncheck_leap.exe
  expect_output ""; expect_status 2
  printf 'Fatal error: exception Invalid_argument("index out of bounds")\n' > expected.txt
  diff -u expected.txt err.txt >&2 || fail "standard error of: $what"
  what="lock files left unlocked"; echo x > lock1.txt; echo y > lock2.txt; run spawncheck_leap.exe x
  expect_status 0; expect_absent lock1.txt lock2.txt
  what="execv mode deletes tmp.txt at its end"; echo z > tmp.txt; run spawncheck_leap.exe execv 2
  expect_output "#1: open\n"; expect_status 0; expect_absent tmp.txt
  ;;
spawncheck-create)
  # The child's C runtime starts with only the standard descriptors: the inheritable handles
  # reach it, but none of the parent's descriptor numbers does.
  what="spawncheck in process-creation mode"; run spawncheck.exe create
  expect_output "$(report)"; expect_status 0; expect_no_errors; expect_absent tmp.txt lock1.txt
  ;;
spawncheck-execv)
  # The C runtime passes its descriptor table, less the descriptors of non-inheritable handles
  # (positions 3, 6, 11, 12, 15, 20, 21), to the program that replaces spawncheck. The child
  # waits for the parent's lock on lock1.txt and removes it; tmp.txt goes when the child ends.
  what="spawncheck in execv mode"; run spawncheck.exe execv
  wait_until_absent tmp.txt lock1.txt
  tr -d '\r' < out.raw > out.txt
  expect_output "$(report 1 2 4 5 7 8 9 10 13 14 16 17 18 19)"; expect_status 0; expect_no_errors
  expect_absent tmp.txt lock1.txt
  ;;
*) echo "unknown case $case" >&2; exit 2 ;;
esac

if [ $failures = 0 ]; then echo "$case: passed"; else echo "$case: $failures failed"; exit 1; fi
