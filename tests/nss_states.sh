#!/usr/bin/env bash
# The name-service module's copy whose files lie in the build tree
# (NSS_DIR/own), through real clients, in two states of the files:
#
#   nss_states.sh longrun SERVDB NSS_DIR PYTHON nss_longrun.py
#     With no services file, one long-running Python program sees each
#     `servdb build -` at its next lookup, and nothing once the database
#     is removed; then, with one, a database gone stale answers nothing and
#     the same program sees its rebuild once 10 ms have passed.
#   nss_states.sh leading-zero SERVDB NSS_DIR
#     A port written with a leading zero (022/tcp, which the system's files
#     lookup reads as octal 18): with `servdb files`, getent answers what
#     files alone does, the database being current. The fixture stands in
#     for /etc/services in a mount namespace of its own (unshare -m); where
#     one cannot be made, the test is skipped.
set -euo pipefail
what=$1 servdb=$2 own=$3/own
shift 3
work=$(mktemp -d)
cleanup() { rm -rf "$work" "$own/services" "$own/services.cdb"; }
trap cleanup EXIT
fail() { echo "nss_states ($what): $*" >&2; exit 1; }
export LD_LIBRARY_PATH=$own
rm -f "$own/services" "$own/services.cdb"

# `printf TEXT | servdb build -`, into the module's database.
build() {
  printf "$1" | "$servdb" build --quiet -o "$own/services.cdb" - ||
    fail "servdb build - failed"
}

longrun() {
  local python=$1 script=$2
  coproc client { "$python" "$script" servdb; }
  # ask KEY WANT: the client's answer for KEY must be WANT.
  ask() {
    local got
    echo "$1" >&"${client[1]}"
    read -r -t 60 got <&"${client[0]}" || fail "no answer for $1"
    [ "$got" = "$1 => $2" ] || fail "$step: $1: got '$got', want '$1 => $2'"
  }
  step="first build"; build 'svc 1/tcp\n'
  ask svc 1; ask svc/tcp 1; ask added -
  step="rebuilt"; build 'svc 2/tcp\nadded 5/tcp\n'
  ask svc 2; ask added 5
  step="rebuilt, same size"; build 'svc 3/tcp\nadded 6/tcp\n'
  ask svc 3; ask added/tcp 6
  step="removed"; rm "$own/services.cdb"
  ask svc -; ask added -
  step="built again"; build 'svc 4/tcp\n'
  ask svc 4; ask added -
  from_file() {
    "$servdb" build --quiet -o "$own/services.cdb" "$own/services" ||
      fail "servdb build failed"
  }
  step="built from a services file"; printf 'svc 7/tcp\n' > "$own/services"
  from_file; ask svc 7
  step="stale"; printf 'svc 8/tcp\nadded 9/tcp\n' > "$own/services"
  ask svc -; ask added -
  # A stale database's file is looked at once per 10 ms.
  step="stale, rebuilt"; from_file; sleep 0.03
  ask svc 8; ask added 9
  exec {client[1]}>&-
  wait "$client_PID" || fail "the client failed"
  echo "one process saw every rebuild, the removal and the staleness at its next lookup"
}

leading_zero() {
  unshare -m true 2>/dev/null || { echo "no mount namespace: skipped"; exit 77; }
  printf 'first 1/tcp\np2 022/tcp two\nlast 3/tcp\n' > "$own/services"
  "$servdb" build --quiet -o "$own/services.cdb" "$own/services" 2>/dev/null ||
    fail "build failed"
  "$servdb" status -d "$own/services.cdb" "$own/services" > /dev/null ||
    fail "the database is not current"
  # In the namespace /etc/services is the fixture; each key's answer from
  # files alone, from servdb alone and from servdb then files.
  unshare -m bash -c '
    set -e
    mount --bind "$1" /etc/services
    for key in p2 p2/tcp two 18 18/tcp 22/tcp first last; do
      for src in files servdb "servdb files"; do
        rc=0; out=$(getent -s "$src" services $key) || rc=$?
        echo "$key [$src] $out rc=$rc"
      done
    done' nss "$own/services" | tr -s " " > "$work/answers"
  cat "$work/answers"
  grep -qx 'p2 \[files\] p2 18/tcp two rc=0' "$work/answers" ||
    fail "the system's files lookup does not read 022 as 18 here"
  grep -qx 'p2 \[servdb\] rc=2' "$work/answers" || fail "servdb answers p2"
  grep -qx 'last \[servdb\] last 3/tcp rc=0' "$work/answers" ||
    fail "the database does not answer"
  # servdb then files: each key as files alone answers it.
  sed -n 's/ \[files\] / /p' "$work/answers" > "$work/files"
  sed -n 's/ \[servdb files\] / /p' "$work/answers" > "$work/chain"
  cmp -s "$work/files" "$work/chain" ||
    { diff "$work/files" "$work/chain" >&2; fail "servdb files differs from files"; }
  "$servdb" check "$own/services" 2> "$work/check" && fail "check passed 022/tcp"
  grep -q "services:2: port with a leading zero" "$work/check" ||
    fail "check said: $(cat "$work/check")"
  echo "022/tcp: servdb files answers as files does; check names the line"
}

case $what in
  longrun) longrun "$@" ;;
  leading-zero) leading_zero ;;
  *) fail "unknown test" ;;
esac
