#!/usr/bin/env bash
# The default locations on a file system that keeps whole seconds (ext4
# with 128-byte inodes, loop-mounted in a mount namespace of its own over
# the services file's and the database's places): a rewrite of the same
# size within the second of the last change leaves the file's stat as it
# was. No lookup ever answers from a database built from the bytes before:
#   1. write, `servdb build`, rewrite at once: `servdb lookup` (the library
#      at its defaults) answers the new port, `servdb status` says stale,
#      and getent through the module gets the files answer;
#   2. the rewrite made while the build runs: the same answers, whichever
#      bytes the database then holds;
#   3. one Python process through the module: the database's own bytes
#      rewritten (current by their digest), then other bytes within that
#      second: the next lookup sees them.
#
#   coarse_times.sh SERVDB NSS_DIR [TRIES]
#
# SERVDB is the command and NSS_DIR the folder of libnss_servdb.so.2 of one
# build; the locations are the ones `servdb --help` names. TRIES (8) of
# each of 1 and 2, and 4 of 3. Needs root, a loop device, mkfs.ext4
# (e2fsprogs) and unshare(1): exits 77, saying why, where it cannot run.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
skip() { echo "coarse_times: skipped: $*"; exit 77; }
fail() { echo "coarse_times: $*" >&2; exit 1; }

if [ "${1:-}" != --inside ]; then
  [ $# -ge 2 ] || fail "usage: coarse_times.sh SERVDB NSS_DIR [TRIES]"
  servdb=$(realpath "$1") nss=$(realpath "$2") tries=${3:-8}
  [ "$(id -u)" -eq 0 ] || skip "needs root (a loop mount)"
  for tool in mkfs.ext4 unshare mount losetup python3 getent; do
    command -v "$tool" > /dev/null || skip "no $tool"
  done
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # "Defaults: SOURCE /etc/services, OUTPUT /var/lib/servdb/services.cdb."
  defaults=$("$servdb" --help | sed -n 's/^Defaults: SOURCE \(.*\), OUTPUT \(.*\)\.$/\1 \2/p')
  read -r services database <<< "$defaults"
  [ -n "$database" ] || fail "no default locations in servdb --help"
  [ -f "$services" ] || skip "no $services to mount over"
  [ -d "$(dirname "$(dirname "$database")")" ] ||
    skip "no folder $(dirname "$(dirname "$database")") to mount over"
  truncate -s 8M "$work/fs.img"
  mkfs.ext4 -q -F -I 128 "$work/fs.img" > "$work/mkfs.log" 2>&1 ||
    { cat "$work/mkfs.log" >&2; fail "mkfs.ext4 -I 128 failed"; }
  rc=0
  unshare -m --propagation private bash "$0" --inside "$servdb" "$nss" \
    "$tries" "$work" "$services" "$database" || rc=$?
  exit "$rc"
fi

shift
servdb=$1 nss=$2 tries=$3 work=$4 services=$5 database=$6
# The database's folder lies on the image, mounted over its parent's
# place (so that nothing is made on the host); the services file is a file
# of the image, mounted over the services file.
top=$(dirname "$(dirname "$database")")
mount -o loop "$work/fs.img" "$top" 2> "$work/mount.log" ||
  skip "cannot loop-mount an image: $(cat "$work/mount.log")"
mkdir -p "$(dirname "$database")"
: > "$top/services.src"
mount --bind "$top/services.src" "$services"
sleep 0.1
touch "$services"
[[ $(stat -c %z "$services") == *.000000000\ * ]] ||
  fail "the image keeps more than whole seconds: $(stat -c %z "$services")"

# Two texts of the same size: alpha at port 1000, then at 2000.
old=$'alpha 1000/tcp\n' new=$'alpha 2000/tcp\n'
write() { printf '%s' "$1" > "$services"; }  # in place: the same inode

# check WHAT: every client answers port 2000 for alpha/tcp; says which did
# not.
check() {
  local got code=0 bad=()
  got=$("$servdb" lookup alpha/tcp) || code=$?
  [[ $got =~ ^alpha\ +2000/tcp$ ]] || bad+=("servdb lookup: '$got' (exit $code)")
  code=0
  got=$("$servdb" status) || code=$?
  case $code in
    2) [[ $got == stale:* ]] || bad+=("servdb status: $got") ;;
    0) [[ $("$servdb" lookup -d "$database" alpha/tcp) == *2000/tcp ]] ||
         bad+=("servdb status, for other bytes: $got") ;;
    *) bad+=("servdb status exited $code: $got") ;;
  esac
  code=0
  got=$(LD_LIBRARY_PATH=$nss getent -s 'servdb files' services alpha/tcp) ||
    code=$?
  [[ $got =~ ^alpha\ +2000/tcp$ ]] || bad+=("getent: '$got' (exit $code)")
  [ ${#bad[@]} -eq 0 ] || fail "$1:" "$(printf '\n  %s' "${bad[@]}")"
}

start=$SECONDS
for t in $(seq "$tries"); do
  rm -f "$database"
  write "$old"
  "$servdb" build -q
  write "$new"
  check "rewritten after the build (try $t)"

  rm -f "$database"
  write "$old"
  "$servdb" build -q 2> "$work/build.log" &
  build=$!
  sleep 0.3
  write "$new"
  wait "$build" || grep -q 'changed while it was read' "$work/build.log" ||
    { cat "$work/build.log" >&2; fail "the build failed (try $t)"; }
  check "rewritten during the build (try $t)"
done
echo "whole seconds: $tries builds rewritten after, $tries during; every" \
  "answer the new port ($((SECONDS - start)) s)"

# 3. A database of the old text, then one process.
write "$old"
"$servdb" build -q
LD_LIBRARY_PATH=$nss SERVICES=$services OLD=$old NEW=$new \
  PYTHONPATH=$here python3 - <<'EOF' || fail "one process: see above"
import os, socket, sys, time
from nss_configure import configure_services

configure_services("servdb files")
path, old, new = os.environ["SERVICES"], os.environ["OLD"], os.environ["NEW"]

def write(text):
    with open(path, "w") as f:
        f.write(text)

for k in range(4):
    # The start of a second: the rewrites below share it.
    time.sleep(1.02 - time.time() % 1)
    write(old)
    first = socket.getservbyname("alpha", "tcp")
    write(new)
    second = socket.getservbyname("alpha", "tcp")
    if (first, second) != (1000, 2000):
        sys.exit(f"one process, round {k}: {first} then {second}")
print("one process: the same bytes, then others within the second: 4 rounds")
EOF
