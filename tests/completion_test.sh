#!/usr/bin/env bash
# servdb's bash completion, run by bash itself: the script sourced, the
# words of a command line in COMP_WORDS, the function called as bash calls
# it, what it offers read from COMPREPLY.
#
# Usage: completion_test.sh SERVDB COMPLETION_SCRIPT
set -uo pipefail
servdb=$1
# shellcheck source=/dev/null
. "$2"
[ "$(complete -p servdb)" = "complete -F _servdb servdb" ] ||
  { echo "the script does not register _servdb for servdb" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
# A name that would run a command if the completion expanded it, and one
# with a byte a terminal acts on.
# shellcheck disable=SC2016  # the $(...) is the name itself
printf '%s\n' 'http 80/tcp www' 'http 80/udp www' 'https 443/tcp' \
  'ssh 22/tcp' 'x$(touch${IFS}pwned) 9/tcp' $'e\x1bx 10/tcp' > services
mkdir folder
"$servdb" build -q -o services.cdb services || exit 1
# Standard input for the calls: a pipe that never ends, so that a read of
# it waits (and the test times out).
mkfifo hold
exec 3<>hold

failed=0
# expect WANT WORD...: the completion of the command line WORD... (its last
# word the one completed) offers WANT, the words joined by spaces.
expect() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  # As bash calls it: the command, the word, the word before it.
  _servdb "$servdb" "${COMP_WORDS[COMP_CWORD]}" \
    "${COMP_WORDS[COMP_CWORD - 1]}" <&3
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' ')
  if [ "$got" != "$want" ]; then
    printf 'servdb %s\n  offers: %s\n  wanted: %s\n' "${*:2}" "$got" "$want" >&2
    failed=1
  fi
}

commands="build check dump help lookup status"
expect "$commands" servdb ''
expect "status" servdb st
expect "--help --version" servdb --
# Options, by command; an abbreviation getopt_long takes.
expect "--database --help --json --version" servdb lookup --
expect "--database --help --json --quiet --version" servdb status --
expect "--database" servdb check --d
expect "--force" servdb build -o x --f
expect "--until-current" servdb build --u
expect "--output" servdb build --o
expect "--quiet" servdb check --q
expect "" servdb frobnicate ''
# Files after -d, -o and their long forms, attached or not.
expect "services services.cdb" servdb lookup -d serv
expect "services services.cdb" servdb lookup --database = serv
expect "services services.cdb" servdb dump --data serv
expect "-dservices -dservices.cdb" servdb lookup -dserv
expect "folder" servdb build -o fo
expect "folder hold services services.cdb" servdb check ''
expect "" servdb check -d services.cdb ''
# Names from the database -d names, in either form; NAME/PROTOCOL after a
# '/'. A name is quoted, never run.
for db in services services.cdb; do
  expect "http https" servdb lookup -d "$db" ht
  expect "http https" servdb lookup --database = "$db" ht
  expect "http https" servdb lookup "-d$db" ht
  expect "www" servdb lookup -d "$db" w
  expect "http/tcp http/udp" servdb lookup -d "$db" http/
  expect "www/tcp www/udp" servdb lookup -d "$db" ssh www/
  expect "ssh" servdb lookup ssh -d "$db" s
  expect 'x\$\(touch\$\{IFS\}pwned\)' servdb lookup -d "$db" x
  expect "\$'e\\Ex'" servdb lookup -d "$db" e
done
[ ! -e pwned ] || { echo "a name was run as a command" >&2; failed=1; }
# Standard input, a FIFO, a missing file: nothing read, nothing waited for.
mkfifo fifo
expect "" servdb lookup -d - ''
expect "" servdb lookup -d fifo ''
expect "" servdb lookup -d missing ''
expect "$commands" servdb help ''
expect "" servdb dump -d services ''
exit $failed
