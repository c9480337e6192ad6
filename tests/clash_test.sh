#!/usr/bin/env bash
# A program of the system's C library that links servdb (clash_system.c)
# answers as getent does: every name, alias and port of the system's
# services with its protocol, some misses, and the whole enumeration; the
# same output and exit status, no crash.
#
#   clash_test.sh PROGRAM static|shared
set -euo pipefail
prog=$1 kind=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "clash_test ($kind): $*" >&2; exit 1; }

if ! getent services ssh/tcp >/dev/null 2>&1; then
  echo "getent services ssh/tcp: no answer: skipped"
  exit 77
fi
# Unless the program loads libservdb, there is nothing to clash with.
if [ "$kind" = shared ]; then
  dynamic=$(readelf -d "$prog") || fail "readelf -d $prog failed"
  grep -q 'NEEDED.*\[libservdb\.so' <<< "$dynamic" ||
    fail "$prog does not load libservdb"
fi

# answers OUT CMD...: CMD's output, blanks squeezed, then its exit status.
answers() {
  local out=$1 rc=0
  shift
  "$@" > "$out.raw" 2> "$out.err" || rc=$?
  awk '{ $1 = $1; print }' "$out.raw" > "$out"
  echo "exit $rc" >> "$out"
}
# same WHAT: the program's answers are getent's.
same() {
  if ! cmp -s "$work/getent" "$work/prog"; then
    diff "$work/getent" "$work/prog" | head -n 20 >&2 || true
    cat "$work/prog.err" >&2
    fail "$1: not getent's answers (< getent, > $prog)"
  fi
}

answers "$work/getent" getent services
answers "$work/prog" "$prog"
same "the enumeration"

# Every NAME/PROTO, ALIAS/PROTO and PORT/PROTO, then misses.
awk '{ split($2, pp, "/"); print $1 "/" pp[2]; print $2
       for (i = 3; i <= NF; i++) print $i "/" pp[2] }' "$work/getent.raw" |
  awk '!seen[$0]++' > "$work/keys"
printf '%s\n' nosuch-service/tcp ssh/nosuch 64999/tcp >> "$work/keys"
[ "$(wc -l < "$work/keys")" -gt 10 ] || fail "too few keys from getent"
mapfile -t keys < "$work/keys"
answers "$work/getent" getent services "${keys[@]}"
answers "$work/prog" "$prog" "${keys[@]}"
same "${#keys[@]} keys"
echo "getent's answers for the enumeration and ${#keys[@]} keys"
