#!/usr/bin/env bash
# The list of exported names (lib/libc/net/servdb_names.def) against what
# is written or built from it by other means.
#
#   names_test.sh headers NAMES INCLUDE_DIR
#     include/netdb.h tests SERVDB_UNPREFIXED(name) for exactly the list's
#     public calls, and the public headers declare every name of the list:
#     each public call under both of its names.
#   names_test.sh exports NAMES LIBRARY CONFIGURED_NETDB_H
#     the shared LIBRARY exports exactly the list's names, in the version
#     node SERVDB_0: every name but the public ones that the configured
#     <servdb/netdb.h> does not declare (SERVDB_UNPREFIXED_name 0). NM names
#     the nm to use.
set -euo pipefail
mode=$1 names=$2
fail() { echo "names_test ($mode): $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sed -n 's/^SERVDB_PUBLIC_NAME(\(.*\))$/\1/p' "$names" | sort > "$work/public"
sed -n 's/^SERVDB_EXPORTED_NAME(\(.*\))$/\1/p' "$names" | sort > "$work/exported"
[ -s "$work/public" ] || fail "$names: no public name"

# differ WANT GOT WHAT: fails, showing the difference, where they differ.
differ() {
  diff -u "$1" "$2" >&2 || fail "$3"
}

case $mode in
headers)
  include=$3
  grep -o 'SERVDB_UNPREFIXED([a-z_0-9]*)' "$include/netdb.h" |
    sed 's/.*(\(.*\))/\1/' | grep -vx name | sort -u > "$work/tested"
  differ "$work/public" "$work/tested" \
    "include/netdb.h tests SERVDB_UNPREFIXED of other names than the list"
  cat "$include"/*.h > "$work/headers"
  { sed 's/^/_/; p; s/^_//' "$work/public"; cat "$work/exported"; } |
    while read -r n; do
      grep -Eq "[ *]$n\(" "$work/headers" || echo "$n"
    done > "$work/undeclared"
  [ ! -s "$work/undeclared" ] ||
    fail "not declared in $include: $(xargs < "$work/undeclared")"
  ;;
exports)
  lib=$3 header=$4
  sed -n 's/^#define SERVDB_UNPREFIXED_\([a-z_0-9]*\) 0$/\1/p' "$header" \
    > "$work/system"
  { sed 's/^/_/' "$work/public"; grep -Fvxf "$work/system" "$work/public"
    cat "$work/exported"; } | sed 's/$/@@SERVDB_0/' | sort > "$work/want"
  "${NM:-nm}" -D --defined-only "$lib" | awk '$2 != "A" {print $3}' |
    sort > "$work/got"
  differ "$work/want" "$work/got" \
    "$lib exports other names than the list"
  ;;
*)
  fail "no mode $mode"
  ;;
esac
