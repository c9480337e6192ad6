#!/bin/bash
# Run by .ci/steps/37-systemd.sh as a service of the systemd it booted in a
# container over an overlay of this system, never on the system itself,
# with servdb installed there and servdb-rebuild.path enabled: edits
# /etc/services in the ways an administrator, a package or a script does,
# and checks after each that `servdb status` says current within a second
# of the last edit. On a failure it prints the status, the units' and the
# journal, and exits 1.
set -euo pipefail
export LC_ALL=C.UTF-8
services=/etc/services db=/var/lib/servdb/services.cdb
units=(servdb-rebuild.path servdb-rebuild.service servdb-rebuild-check.service)

# Nothing is changed anywhere but in the overlay.
[ "$(stat -f -c %T /)" = overlayfs ] || { echo "/ is not the overlay" >&2; exit 1; }

fail() {
  {
    echo "FAILED: $*"
    servdb status || true
    systemctl --no-pager --full status "${units[@]}" || true
    journalctl --no-pager -b -o short-precise -u servdb-rebuild.path \
      -u servdb-rebuild.service -u servdb-rebuild-check.service | tail -n 60
  } >&2
  exit 1
}

# The time of the last edit (stamp), and a line's name that only the last
# edit added (last_name).
last_edit=0 last_name="" serial=0
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
stamp() { last_edit=$(now_ms); }
# add_line: a new line at the end of the file, written in place.
add_line() {
  serial=$((serial + 1))
  last_name=ci-edit-$serial
  printf '%s\t%d/tcp\n' "$last_name" $((41000 + serial)) >> "$services"
  stamp
}

# current WHAT [MS]: within a second (and MS more) of the last edit, the
# database is current and answers the last line added; the units stand.
current() {
  local what=$1 deadline=$((last_edit + 1000 + ${2:-0})) t
  while :; do
    if servdb status > /dev/null; then break; fi
    t=$(now_ms)
    [ "$t" -lt "$deadline" ] ||
      fail "$what: not current $((t - last_edit)) ms after the last edit"
    sleep 0.05
  done
  t=$(now_ms)
  servdb lookup -d "$db" "$last_name" > /dev/null ||
    fail "$what: the database does not answer $last_name"
  [ "$(systemctl is-active servdb-rebuild.path)" = active ] ||
    fail "$what: servdb-rebuild.path is not active"
  for u in servdb-rebuild.service servdb-rebuild-check.service; do
    ! systemctl -q is-failed "$u" || fail "$what: $u failed"
  done
  echo "$what: current $((t - last_edit)) ms after the last edit"
}

# At boot: the path unit starts the service once, which makes the folder
# and the database.
stamp
last_name=ssh
current "at boot"

add_line
current "one edit"

# A burst of 20 edits in 10 seconds: as many starts of the service.
for i in $(seq 20); do
  [ "$i" = 1 ] || sleep 0.5
  add_line
done
current "20 edits, 0.5 s apart"
add_line
current "one edit after the burst"

# 20 edits at once, one after the other.
for _ in $(seq 20); do add_line; done
current "20 edits at once"

# An edit while the service runs, which the path unit does not see: made
# as soon as a build holds the file open, most often while it reads it. A
# larger file makes the build long enough to be seen.
seq 100000 | awk '{ printf "bulk-%d\t%d/udp\n", $1, $1 % 60000 + 1024 }' >> "$services"
stamp
start=$(now_ms)
servdb build -q -o /tmp/probe.cdb
took=$(($(now_ms) - start))
current "100000 lines more (a build takes $took ms)" $((2 * took))
# reader: the process (a build) that has the services file open, if any.
reader=""
reading() {
  local fd
  for fd in /proc/[0-9]*/fd/*; do
    if [ "$fd" -ef "$services" ]; then
      reader=${fd#/proc/}
      reader=${reader%%/*}
      return 0
    fi
  done 2>/dev/null
  return 1
}
# settle: the rebuild and the check after it done (at most 2 s).
settle() {
  local _
  for _ in $(seq 40); do
    [ "$(systemctl is-active servdb-rebuild.service \
         servdb-rebuild-check.service | sort -u)" = inactive ] && return
    sleep 0.05
  done
}
# see_build: an edit, and the build it starts seen reading the file.
see_build() {
  local try
  settle
  for try in 1 2 3 4 5; do
    add_line
    until reading || [ $(($(now_ms) - last_edit)) -gt 2000 ]; do :; done
    reading && return 0
    current "an edit whose build was not seen" $((2 * took))
  done
  fail "no build was seen holding $services open"
}
for i in 1 2 3; do
  see_build
  add_line
  current "an edit during the build ($i)" $((2 * took))
done

# An edit as the build ends, before the path unit watches again (the
# moment is not always hit: five tries).
for i in 1 2 3 4 5; do
  see_build
  while [ -d "/proc/$reader" ]; do :; done
  add_line
  current "an edit as the build ends ($i)" $((2 * took))
done

# A file written anew and renamed over the services file, twice (the watch
# follows the new file), then an edit of the new file in place.
for i in 1 2; do
  head -n 400 "$services" > /etc/services.new
  serial=$((serial + 1))
  last_name=ci-rename-$serial
  printf '%s\t%d/tcp\n' "$last_name" $((41000 + serial)) >> /etc/services.new
  mv /etc/services.new "$services"
  stamp
  current "renamed over it ($i)"
done
add_line
current "an edit after the renames"

# The path unit stopped, once the rebuild and the check after it are done
# (a stop leaves them to finish): an edit is not compiled; started again,
# it is.
settle
systemctl stop servdb-rebuild.path
add_line
sleep 0.3
! servdb status > /dev/null || fail "compiled while servdb-rebuild.path was stopped"
systemctl start servdb-rebuild.path
stamp
current "the path unit started again"
add_line
current "one edit after the restart"

echo "servdb-ci: the units kept the database current"
