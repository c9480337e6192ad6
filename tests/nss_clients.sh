#!/usr/bin/env bash
# The system's own clients against the name-service module, found through
# LD_LIBRARY_PATH; the machine's /etc/nsswitch.conf is left alone.
#
#   nss_clients.sh CLIENT SERVDB NSS_DIR [PROGRAM...]
#
# CLIENT is getent, or a program taking SOURCES KEYS (nss_client, python3
# nss_client.py). NSS_DIR holds the two copies of the module: system/ (the
# machine's /etc/services, its database in NSS_DIR/system) and own/ (both
# files in NSS_DIR/own).
#
# 1. With a database built from /etc/services, the module's answers equal
#    the files source's byte for byte, for every name, name/protocol,
#    alias, port and port/protocol in it, some misses, and (getent) no key.
# 2. With a database that does not match its text (stale, missing,
#    damaged), "servdb files" gets the files answers; with a current one,
#    the database's.
set -euo pipefail
client=$1 servdb=$2 nss=$3
shift 3
program=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "nss_clients ($client): $*" >&2; exit 1; }
scale=${SERVDB_TEST_TIME_SCALE:-1}  # 10 under an emulator

[ -r /etc/services ] || { echo "no /etc/services: skipped"; exit 77; }

# Every key of /etc/services, then misses.
awk '{ sub(/#.*/, "") } NF >= 2 && split($2, pp, "/") == 2 {
       keys[n++] = $1; keys[n++] = $1 "/" pp[2]
       keys[n++] = pp[1]; keys[n++] = pp[1] "/" pp[2]
       for (i = 3; i <= NF; i++) { keys[n++] = $i; keys[n++] = $i "/" pp[2] }
     }
     END { for (i = 0; i < n; i++) if (!seen[keys[i]]++) print keys[i] }' \
  /etc/services > "$work/keys"
printf '%s\n' nosuch-service ssh/nosuch 1/nosuch 64999 64999/tcp \
  >> "$work/keys"
[ "$(wc -l < "$work/keys")" -gt 10 ] || fail "no keys read from /etc/services"

# answers SOURCES FILE: every key's answer from SOURCES into FILE.
answers() {
  local sources=$1 out=$2
  if [ "$client" = getent ]; then
    local key rc
    while read -r key; do
      rc=0
      timeout $((60 * scale)) getent -s "$sources" services "$key" > "$work/one" || rc=$?
      [ -s "$work/one" ] || echo - > "$work/one"
      printf '%s => %s rc=%s\n' "$key" "$(cat "$work/one")" "$rc"
    done < "$work/keys" > "$out"
    rc=0
    timeout $((60 * scale)) getent -s "$sources" services > "$work/all" || rc=$?
    { echo "all: rc=$rc"; cat "$work/all"; } >> "$out"
  else
    timeout $((300 * scale)) "${program[@]}" "$sources" "$work/keys" > "$out" ||
      fail "${program[*]} $sources: exit $?"
  fi
}

same() {
  cmp -s "$1" "$2" || { diff "$1" "$2" | head -c 4000 >&2; fail "$3"; }
}

# An endless listing is cut off, not compared.
ulimit -f $((64 * 1024 * 2))

# 1. The machine's services file.
"$servdb" build -o "$nss/system/services.cdb" /etc/services \
  > /dev/null 2> "$work/build.log" || { cat "$work/build.log"; fail "build"; }
LD_LIBRARY_PATH=$nss/system answers servdb "$work/servdb"
answers files "$work/files"
same "$work/files" "$work/servdb" "servdb's answers differ from files'"
grep -q '=> -' "$work/files" && grep -qv '=> -' "$work/files" ||
  fail "the keys should have hits and misses"
echo "$(wc -l < "$work/keys") keys: servdb answers as files does"

# 2. A database that is not current is passed over. Its own text says
#    ssh is at port 2222, so its answers are told apart from the files'.
own=$nss/own
rm -rf "$own/services.cdb"
sed 's,^ssh\([[:space:]]*\)22/,ssh\12222/,' /etc/services > "$own/services"
grep -q '2222/tcp' "$own/services" || fail "no ssh entry to change"
"$servdb" build -o "$own/services.cdb" "$own/services" > /dev/null 2>&1
export LD_LIBRARY_PATH=$own
answers "servdb files" "$work/current"
diff "$work/files" "$work/current" > "$work/delta" && fail "the database is not used"
grep -q '2222' "$work/delta" || fail "the database's answers not seen"
cp "$own/services.cdb" "$work/good.cdb"
cp "$own/services" "$work/own-services"
for state in stale missing damaged flipped; do
  # Each state from the current pair: the same bytes of the text keep the
  # database current.
  cp "$work/own-services" "$own/services"
  cp "$work/good.cdb" "$own/services.cdb"
  case $state in
    stale) echo "# edited" >> "$own/services" ;;
    missing) rm "$own/services.cdb" ;;
    damaged) truncate -s 100 "$own/services.cdb" ;;
    flipped)
      # One bit of ssh/tcp's port (2222, 0x08ae) in its record
      # [port][3]tcp[0][3]ssh[0]: 2222 becomes 2223.
      at=$(LC_ALL=C grep -obUaP '\x08\xae\x03tcp\x00\x03ssh\x00' \
             "$own/services.cdb" | head -n 1 | cut -d: -f1)
      [ -n "$at" ] || fail "no ssh/tcp record in the database"
      printf '\xaf' | dd of="$own/services.cdb" bs=1 seek=$((at + 1)) \
        conv=notrunc status=none ;;
  esac
  answers "servdb files" "$work/$state"
  same "$work/files" "$work/$state" "$state database: not the files answers"
  # Alone, the module has nothing to say.
  if [ "$client" = getent ]; then
    rc=0
    getent -s servdb services ssh > "$work/alone" || rc=$?
    [ "$rc" -eq 2 ] && [ ! -s "$work/alone" ] ||
      fail "$state database: getent -s servdb answered (exit $rc)"
  fi
  echo "$state database: the files answers"
done
rm -f "$own/services" "$own/services.cdb"
