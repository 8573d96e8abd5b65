#!/usr/bin/env bash
# usage: prim_order_test.sh VORNDUMP EXECUTABLE TABLE_SOURCE STANDARD_LIST UNIX_LIST OWN...
# The primitive list of a delivered program, as its PRIM section and its built-in table (the
# generated TABLE_SOURCE) hold it, entry by entry: the standard primitives (STANDARD_LIST, in
# byte-wise order), then the Unix library's (UNIX_LIST, in its order), then the program's own
# (OWN, in order).
set -euo pipefail
vorndump=$1 exe=$2 table=$3 standard=$4 unix=$5
shift 5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

{ cat "$standard" "$unix"; printf '%s\n' "$@"; } > "$work/expected"
LC_ALL=C sort -c "$standard"
"$vorndump" --prims "$exe" | awk '$1 ~ /^[0-9]+$/ { print $2 }' \
  > "$work/prim"
grep -o '^    "vorn_[A-Za-z0-9_]*",$' "$table" | tr -d ' ",' > "$work/table"

status=0
diff -u "$work/expected" "$work/prim" || { echo "PRIM section of $exe differs" >&2; status=1; }
diff -u "$work/expected" "$work/table" || { echo "built-in table of $exe differs" >&2; status=1; }
[ $status = 0 ] && echo "$(wc -l < "$work/prim") primitives in order"
exit $status
