#!/usr/bin/env bash
# usage: exec_test.sh WINE_RUN EXEC_ARGS_EXE
# exec/exec_args.vn replaces itself with hard arguments; the replacement, which outlives the
# process the test started, writes what it received into a file, ending with "end".
set -euo pipefail
wine_run=$1 exe=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-exec-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
timeout 120 "$wine_run" "$exe" </dev/null >out.raw 2>err.txt
for _ in $(seq 600); do
  grep -q '^end' out.raw && break
  sleep 0.1
done
tr -d '\r' < out.raw > out.txt
printf '[a b]\n[]\n[q"uote]\n[back\\]\n[sp ace\\]\n[x\\"y]\n[tab\there]\n' > expected.txt
printf '[\\\\server\\share\\]\n[x & echo INJECTED]\nend\n' >> expected.txt
diff -u expected.txt out.txt
[ ! -s err.txt ] || { cat err.txt; exit 1; }
echo "exec arguments: passed"
