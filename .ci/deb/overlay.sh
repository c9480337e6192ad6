#!/bin/bash
# Run by .ci/steps/36-deb.sh as `overlay.sh DEBS SOURCE JOBS I386_CACHE`
# inside the chroot of an overlay of the system, never on the system itself:
# installs the packages in the folder DEBS, checks them, installs them
# again, removes and purges them; installs servdb alone, then the module
# over a table of /etc/nsswitch.conf files and over a bind-mounted one;
# last, builds the i386 packages from the tar file SOURCE with the i686
# cross compiler (JOBS jobs) and installs them beside the amd64 ones, with
# an i386 C library that i386-libc.sh installs from the folder I386_CACHE
# or from Debian's registry.
set -euo pipefail
debs=$1 source=$2 jobs=$3 i386_cache=$4
fail() { echo "36-deb, in the overlay: $*" >&2; exit 1; }
# Nothing is installed anywhere but in the overlay.
[ "$(stat -f -c %T /)" = overlayfs ] || fail "/ is not the overlay"
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
cd /

# Services are not started in a chroot: no /run/systemd/system (the
# scripts of dh_installsystemd then only enable), and policy-rc.d says no.
[ ! -d /run/systemd/system ] || fail "/run/systemd/system in the chroot"
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 0755 /usr/sbin/policy-rc.d
fi

packages=(libservdb0.1 libservdb-dev servdb libnss-servdb)
mapfile -t files < <(printf '%s\n' "$debs"/*.deb)

# run WHAT COMMAND...: runs it quietly, its output shown when it fails or
# when a maintainer script warned (they go on after a failed build).
run() {
  local what=$1 out
  shift
  out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; fail "$what failed"; }
  if grep -E '^(libnss-servdb|servdb):|unknown argument' <<<"$out" >&2; then
    fail "$what: a maintainer script warned"
  fi
}

# expect WANT COMMAND...: the command prints exactly WANT and succeeds.
expect() {
  local want=$1 got
  shift
  got=$("$@" 2>&1) || fail "$* exited $?: $got"
  [ "$got" = "$want" ] || fail "$*: printed '$got', not '$want'"
}

# status PACKAGE: its dpkg status, as dpkg-query's abbreviation.
status() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' ' || true; }

# The file tree where packages put things, names and kinds only (dpkg's
# own database, the logs and man-db's cache, which its trigger rebuilds for
# whatever pages come and go, change by design).
tree() {
  local roots=(/etc /usr /var /opt /srv)
  [ -L /lib ] || roots+=(/lib/)
  find "${roots[@]}" -xdev \( -path /var/lib/dpkg -o -path /var/log \
    -o -path /var/cache/man \) -prune \
    -o -printf '%p %y\n' | sort
}

# An entry that only this overlay's services file, and so its database,
# has: the lookups below can answer it from nothing else.
printf 'servdb-deb-test\t40999/tcp\tsdt-alias\t# the package test\n' >> /etc/services
# A database that this system has from a build outside the packages (in
# the overlay only): the packages' purge would take it, as their own.
rm -rf /var/lib/servdb
cp -p /etc/nsswitch.conf /tmp/nsswitch.before
tree > /tmp/tree.before

# --- install ---------------------------------------------------------------
run "dpkg -i" dpkg -i "${files[@]}"
for p in "${packages[@]}"; do
  [ "$(status "$p")" = ii ] || fail "$p: status '$(status "$p")' after install"
done
[ "$(servdb status | cut -d: -f1)" = current ] ||
  fail "servdb status: $(servdb status)"
[ "$(stat -c %a /var/lib/servdb/services.cdb)" = 644 ] ||
  fail "the database is not 0644"

# nsswitch.conf: servdb before files on the services line, nothing else.
sed -E '/^[[:space:]]*services[[:space:]]*:/ s/([[:space:]:])files([[:space:]]|$)/\1servdb files\2/' \
  /tmp/nsswitch.before > /tmp/nsswitch.want
cmp -s /etc/nsswitch.conf /tmp/nsswitch.want ||
  { diff /tmp/nsswitch.want /etc/nsswitch.conf >&2; fail "install: nsswitch.conf"; }
grep -E '^services:' /etc/nsswitch.conf

# The module alone answers the entry, by name, alias and port; through the
# configured line, listing gives it twice (the module's entries, then
# files'); Python's socket module gets it too.
want=$(printf '%-21s %s' servdb-deb-test '40999/tcp sdt-alias')
expect "$want" getent -s servdb services servdb-deb-test
expect "$want" getent -s servdb services sdt-alias/tcp
expect "$want" getent -s servdb services 40999/tcp
[ "$(getent services | grep -c '^servdb-deb-test ')" = 2 ] ||
  fail "getent services: the module does not list the entry before files"
expect 40999 python3 -c 'import socket; print(socket.getservbyname("sdt-alias", "tcp"))'
echo "the module answers: $want"

# The units: installed, the path unit enabled by a link, nothing started.
[ -f /lib/systemd/system/servdb-rebuild.service ] || fail "no service unit"
[ "$(readlink /etc/systemd/system/paths.target.wants/servdb-rebuild.path)" = \
  /lib/systemd/system/servdb-rebuild.path ] || fail "servdb-rebuild.path not enabled"
score=$(systemd-analyze security --offline=yes \
  /lib/systemd/system/servdb-rebuild.service 2>&1 |
  sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*$/\1/p')
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' ||
  fail "the installed service's exposure is '$score'"
echo "installed servdb-rebuild.service: exposure $score"

# The development files: a program built with pkg-config runs on the
# shared library; the pages are found.
cat > /tmp/lookup.c <<'EOF'
#include <arpa/inet.h>
#include <stdio.h>
#include <servdb/netdb.h>
int main(void) {
  struct servent_data sd = {0};
  struct servent se;
  int found = _getservbyname_r("sdt-alias", "tcp", &se, &sd) != NULL;
  if (found) printf("%s %d\n", se.s_name, ntohs(se.s_port));
  _endservent_r(&sd);
  return !found;
}
EOF
# shellcheck disable=SC2046  # pkg-config's flags are meant to split
cc -std=c11 -Wall -Werror /tmp/lookup.c $(pkg-config --cflags --libs servdb) \
  -o /tmp/lookup
# (ldd's whole output first: grep -q may stop reading before ldd is done.)
needed=$(ldd /tmp/lookup)
grep -Eq 'libservdb\.so\.0\.1 => (/usr)?/lib/' <<<"$needed" ||
  fail "the program does not use the installed libservdb.so.0.1"
expect "servdb-deb-test 40999" /tmp/lookup
man -w 3servdb getservbyname_r >/dev/null || fail "man 3servdb getservbyname_r"
man -w servdb >/dev/null || fail "man servdb"
# Each page's SYNOPSIS, as installed, is what the installed header
# declares: the header alone declares each call it names, and its
# declarations, copied after the header, compile with the system's
# declarations in view (the compiler's default GNU dialect).
for page in getservbyname_r getservbyport_r; do
  zcat "/usr/share/man/man3/$page.3servdb.gz" | awk '
    /^\.SH SYNOPSIS/ { s = 1; next }
    s && /^\.SH/ { exit }
    s && /^\.B #include/ { sub(/^\.B /, ""); print; next }
    s && /^\.BI "/ { sub(/^\.BI /, ""); gsub(/"/, ""); print }' > /tmp/synopsis.txt
  main=$(echo 'int main(void) {'
         grep -o '[a-z_]*(' /tmp/synopsis.txt | tr -d '(' | sed 's/.*/  (void)&;/'
         echo '  return 0;'
         echo '}')
  grep -q '(void)' <<<"$main" || fail "$page: no call in the SYNOPSIS"
  { grep '^#include' /tmp/synopsis.txt; printf '%s\n' "$main"; } > /tmp/uses.c
  { cat /tmp/synopsis.txt; printf '%s\n' "$main"; } > /tmp/synopsis.c
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only /tmp/uses.c ||
    { cat /tmp/uses.c >&2; fail "$page(3servdb): the header lacks a call of the SYNOPSIS"; }
  cc -Wall -Wextra -Werror -fsyntax-only /tmp/synopsis.c ||
    { cat /tmp/synopsis.c >&2; fail "$page(3servdb): the SYNOPSIS does not compile"; }
done
echo "libservdb-dev: a program links and runs; the pages are found, and their SYNOPSIS compiles"

# Every file of the packages, for the checks after the purge.
for p in "${packages[@]}"; do dpkg-query -L "$p"; done | grep -vx /. | sort -u > /tmp/owned

# --- the same version again ------------------------------------------------
cp -p /etc/nsswitch.conf /tmp/nsswitch.installed
run "dpkg -i (again)" dpkg -i "${files[@]}"
for p in "${packages[@]}"; do
  [ "$(status "$p")" = ii ] || fail "$p: status '$(status "$p")' after reinstall"
done
cmp -s /etc/nsswitch.conf /tmp/nsswitch.installed ||
  fail "a reinstall changed nsswitch.conf"
expect "$want" getent -s servdb services servdb-deb-test
[ "$(servdb status | cut -d: -f1)" = current ] || fail "reinstall: servdb status"
echo "reinstalled over the same version"

# --- remove, purge ---------------------------------------------------------
run "dpkg -r" dpkg -r "${packages[@]}"
cmp -s /etc/nsswitch.conf /tmp/nsswitch.before ||
  { diff /tmp/nsswitch.before /etc/nsswitch.conf >&2; fail "remove: nsswitch.conf"; }
if getent -s servdb services servdb-deb-test >/dev/null 2>&1; then
  fail "the module answers after its removal"
fi
getent services servdb-deb-test >/dev/null || fail "files no longer answers"
[ ! -e /usr/bin/servdb ] || fail "remove left /usr/bin/servdb"
run "dpkg -P" dpkg -P "${packages[@]}"
for p in "${packages[@]}"; do
  case $(status "$p") in un | pn | "") ;; *) fail "$p: status '$(status "$p")' after purge" ;; esac
done
cmp -s /etc/nsswitch.conf /tmp/nsswitch.before || fail "purge: nsswitch.conf"
tree > /tmp/tree.after
if ! diff /tmp/tree.before /tmp/tree.after >&2; then
  fail "the tree after the purge is not the tree before the install"
fi
# Folders the packages shared with others are in the tree compared above.
while read -r f; do
  if [ ! -d "$f" ] && { [ -e "$f" ] || [ -L "$f" ]; }; then
    fail "purge left $f"
  fi
done < /tmp/owned
echo "removed and purged: nsswitch.conf byte for byte as before, no file left"

# --- servdb alone ------------------------------------------------------------
# Its install builds the database, where no unit is started to do it.
servdb_debs=()
for p in libservdb0.1 servdb; do servdb_debs+=("$debs/${p}"_*.deb); done
[ ! -e /var/lib/servdb/services.cdb ] || fail "a database before servdb's install"
run "dpkg -i servdb" dpkg -i "${servdb_debs[@]}"
[ "$(servdb status | cut -d: -f1)" = current ] ||
  fail "servdb alone: servdb status: $(servdb status)"
echo "servdb alone: its install built the database"
# The module's install rebuilds a database gone stale since (nothing ran to
# rebuild it), and leaves a current one alone.
nss_deb=$(printf '%s\n' "$debs"/libnss-servdb_*.deb)
printf '# stale now\n' >> /etc/services
[ "$(servdb status | cut -d: -f1)" = stale ] || fail "servdb status: $(servdb status)"
run "dpkg -i libnss-servdb" dpkg -i "$nss_deb"
[ "$(servdb status | cut -d: -f1)" = current ] ||
  fail "libnss-servdb over a stale database: servdb status: $(servdb status)"
built=$(stat -c %Y.%i /var/lib/servdb/services.cdb)
run "dpkg -i libnss-servdb (again)" dpkg -i "$nss_deb"
[ "$(stat -c %Y.%i /var/lib/servdb/services.cdb)" = "$built" ] ||
  fail "libnss-servdb rebuilt a current database"
run "dpkg -P libnss-servdb" dpkg -P libnss-servdb
echo "libnss-servdb: a stale database rebuilt, a current one kept"

# --- the services line over a table of nsswitch.conf files ----------------
# nss_cycle NAME BEFORE AFTER: with BEFORE as nsswitch.conf, install gives
# AFTER, remove BEFORE, install again AFTER, purge BEFORE, byte for byte,
# the mode kept, nothing left in /var/lib/libnss-servdb.
is() { [ "$(cat /etc/nsswitch.conf; printf x)" = "${1}x" ]; }
nss() {
  local what=$1 out
  shift
  out=$(dpkg "$@" 2>&1) || { printf '%s\n' "$out" >&2; fail "$what: dpkg $*"; }
  # (A file that gives servdb no place gets a note, and that is all.)
  if grep -E '^libnss-servdb:' <<<"$out" | grep -v "has no services line with 'files'" >&2; then
    fail "$what: dpkg $*: a script warned"
  fi
}
nss_cycle() {
  local name=$1 before=$2 after=$3
  printf '%s' "$before" > /etc/nsswitch.conf
  chmod 0640 /etc/nsswitch.conf
  nss "$name" -i "$nss_deb"
  is "$after" || fail "$name: after the install: '$(cat -A /etc/nsswitch.conf)'"
  nss "$name" -r libnss-servdb
  is "$before" || fail "$name: after the removal: '$(cat -A /etc/nsswitch.conf)'"
  nss "$name" -i "$nss_deb"
  is "$after" || fail "$name: after the second install: '$(cat -A /etc/nsswitch.conf)'"
  nss "$name" -P libnss-servdb
  is "$before" || fail "$name: after the purge: '$(cat -A /etc/nsswitch.conf)'"
  [ "$(stat -c %a /etc/nsswitch.conf)" = 640 ] || fail "$name: the mode changed"
  [ ! -e /var/lib/libnss-servdb ] || fail "$name: the purge left /var/lib/libnss-servdb"
  echo "nsswitch.conf, $name: added and taken off, and again"
}
# Each case: the name, the file before the install, the file after it.
cases=(
  "spaces"
  $'hosts: files dns\nservices:       files\nrpc: files\n'
  $'hosts: files dns\nservices:       servdb files\nrpc: files\n'
  "tabs, actions and a comment"
  $'services:\tdb\tfiles [NOTFOUND=return]  # files, servdb\n'
  $'services:\tdb\tservdb files [NOTFOUND=return]  # files, servdb\n'
  "CR LF line ends"
  $'hosts: files dns\r\nservices:\tfiles\r\nrpc: files\r\n'
  $'hosts: files dns\r\nservices:\tservdb files\r\nrpc: files\r\n'
  "no blank after the colon, no newline at the end"
  'services:files'
  'services:servdb files'
  "no files on the line"
  $'services: sss\n'
  $'services: sss\n'
  "a commented line before the real one"
  $'# services: files\n  services : files\n'
  $'# services: files\n  services : servdb files\n'
  "no services line"
  $'hosts: files\n'
  $'hosts: files\n'
  "the administrator's servdb before files"
  $'services: servdb files\n'
  $'services: servdb files\n'
  "the administrator's servdb with an action"
  $'services: servdb [NOTFOUND=return] files\n'
  $'services: servdb [NOTFOUND=return] files\n'
  "the administrator's servdb after files"
  $'services: files servdb\n'
  $'services: files servdb\n'
  "two services lines, the first with the administrator's servdb"
  $'services: servdb [NOTFOUND=return] files\nservices: files\n'
  $'services: servdb [NOTFOUND=return] files\nservices: servdb files\n'
  "words that only hold servdb or files"
  $'services: myservdb filesystem files\n'
  $'services: myservdb filesystem servdb files\n'
)
for ((i = 0; i < ${#cases[@]}; i += 3)); do
  nss_cycle "${cases[i]}" "${cases[i + 1]}" "${cases[i + 2]}"
done

# The administrator's edits after the install: the word the install added
# goes with whatever now stands around it, and nothing else. Each case:
# the name, the file before the install, as the administrator left it,
# after the removal.
cases=(
  "other lines changed, a comment added"
  $'hosts: files dns\nservices: files\n'
  $'hosts: files mdns4 dns\nservices: servdb files # mine\nnew: files\n'
  $'hosts: files mdns4 dns\nservices: files # mine\nnew: files\n'
  "an action given to servdb"
  $'services: files\n'
  $'services: servdb [NOTFOUND=return] [UNAVAIL=continue] files\n'
  $'services: files\n'
  "servdb moved to the end, CR LF"
  $'services: files\r\n'
  $'services:\tfiles \tservdb\r\n'
  $'services:\tfiles\r\n'
  "servdb moved to the end with an action, before a comment"
  $'services: files\n'
  $'services: files servdb [UNAVAIL=return]  # mine\n'
  $'services: files  # mine\n'
  "servdb taken off"
  $'services: files\n'
  $'services: db files\n'
  $'services: db files\n'
)
for ((i = 0; i < ${#cases[@]}; i += 4)); do
  name=${cases[i]}
  printf '%s' "${cases[i + 1]}" > /etc/nsswitch.conf
  nss "$name" -i "$nss_deb"
  printf '%s' "${cases[i + 2]}" > /etc/nsswitch.conf
  nss "$name" -r libnss-servdb
  is "${cases[i + 3]}" || fail "$name: after the removal: '$(cat -A /etc/nsswitch.conf)'"
  nss "$name" -P libnss-servdb
  is "${cases[i + 3]}" || fail "$name: after the purge: '$(cat -A /etc/nsswitch.conf)'"
  echo "nsswitch.conf, $name: the added word taken off, the rest kept"
done

# A servdb taken off the line stays off through an upgrade; the file behind
# a link is edited, the link kept.
printf 'services: files\n' > /etc/nsswitch.conf
nss upgrade -i "$nss_deb"
printf 'services: files\n' > /etc/nsswitch.conf   # the administrator's choice
nss upgrade -i "$nss_deb"
expect 'services: files' cat /etc/nsswitch.conf
nss upgrade -P libnss-servdb
mkdir -p /etc/nsswitch.d
printf 'services: files\n' > /etc/nsswitch.d/real.conf
ln -sf nsswitch.d/real.conf /etc/nsswitch.conf
nss link -i "$nss_deb"
[ -L /etc/nsswitch.conf ] || fail "link: nsswitch.conf is no longer a link"
expect 'services: servdb files' cat /etc/nsswitch.d/real.conf
nss link -r libnss-servdb
expect 'services: files' cat /etc/nsswitch.d/real.conf
rm /etc/nsswitch.conf
echo "nsswitch.conf: the administrator's choices and links are kept"

# A file that cannot be renamed over (bind-mounted, as into a container) is
# edited in place; a read-only one is left, with a word on what to do.
# Either way the install completes and leaves no temporary behind.
printf 'services: files\n' > /tmp/nsswitch.bound
printf 'services: files\n' > /etc/nsswitch.conf
cat > /tmp/bind-mount.sh <<'EOF'
set -euo pipefail
nss_deb=$1
fail() { echo "36-deb, in the overlay: bind-mounted nsswitch.conf: $*" >&2; exit 1; }
temps() { ls -d /etc/nsswitch.conf.servdb-* /tmp/tmp.* 2>/dev/null || true; }
[ -z "$(temps)" ] || fail "temporaries before the test: $(temps)"
mount --bind /tmp/nsswitch.bound /etc/nsswitch.conf
dpkg -i "$nss_deb" > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -i"; }
! grep "^libnss-servdb:" /tmp/dpkg.log >&2 || fail "dpkg -i: a script warned"
[ "$(cat /tmp/nsswitch.bound)" = "services: servdb files" ] || fail "not edited in place"
[ -z "$(temps)" ] || fail "left $(temps)"
dpkg -r libnss-servdb > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -r"; }
[ "$(cat /tmp/nsswitch.bound)" = "services: files" ] || fail "not taken off in place"
# Read-only: the install says what to add, and records nothing to take off.
mount -o remount,bind,ro /etc/nsswitch.conf
dpkg -i "$nss_deb" > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "read-only: dpkg -i"; }
grep -qF "libnss-servdb: cannot write /etc/nsswitch.conf: add 'servdb' before 'files'" /tmp/dpkg.log ||
  { cat /tmp/dpkg.log >&2; fail "read-only: no word on what to add"; }
[ "$(cat /tmp/nsswitch.bound)" = "services: files" ] || fail "read-only: the file changed"
[ -z "$(temps)" ] || fail "read-only: left $(temps)"
[ ! -e /var/lib/libnss-servdb/nsswitch-added ] || fail "read-only: a record of a word not added"
dpkg -P libnss-servdb > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "read-only: dpkg -P"; }
! grep "^libnss-servdb:" /tmp/dpkg.log >&2 || fail "read-only: dpkg -P: a script warned"
# Made read-only after the install: the removal says what to take off.
mount -o remount,bind,rw /etc/nsswitch.conf
dpkg -i "$nss_deb" > /dev/null 2>&1 || fail "dpkg -i"
mount -o remount,bind,ro /etc/nsswitch.conf
dpkg -P libnss-servdb > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "read-only: dpkg -P"; }
grep -qF "libnss-servdb: cannot write /etc/nsswitch.conf: take 'servdb' off" /tmp/dpkg.log ||
  { cat /tmp/dpkg.log >&2; fail "read-only: no word on what to take off"; }
[ "$(cat /tmp/nsswitch.bound)" = "services: servdb files" ] || fail "read-only: the file changed"
[ -z "$(temps)" ] || fail "read-only: left $(temps)"
[ ! -e /var/lib/libnss-servdb ] || fail "read-only: the purge left /var/lib/libnss-servdb"
EOF
unshare -m --propagation private bash /tmp/bind-mount.sh "$nss_deb" ||
  fail "a bind-mounted nsswitch.conf (exit $?)"
expect 'services: files' cat /etc/nsswitch.conf
echo "nsswitch.conf bind-mounted: edited in place; read-only: left, with a word"

# --- i386 beside amd64 -------------------------------------------------------
cp -p /tmp/nsswitch.before /etc/nsswitch.conf
# The i386 C library (the same version as amd64's), from the files cached
# on the host, or else from the registry; the i386 packages built against
# it, so that their dependencies name it.
t=$SECONDS
bash /tmp/i386-libc.sh "$i386_cache" || fail "no libc6:i386"
mkdir -p /tmp/i386/servdb-0.1.0
tar -xf "$source" -C /tmp/i386/servdb-0.1.0
(cd /tmp/i386/servdb-0.1.0 &&
   DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -B -ai386 -d -Pnocheck) \
  > /tmp/i386/build.log 2>&1 ||
  { tail -n 60 /tmp/i386/build.log >&2; fail "dpkg-buildpackage -ai386 failed"; }
lintian --fail-on error,warning /tmp/i386/servdb_0.1.0-1_i386.changes > /tmp/i386/lintian.txt 2>&1 ||
  { cat /tmp/i386/lintian.txt >&2; fail "lintian, i386"; }
! grep -Eq '^[EW]: ' /tmp/i386/lintian.txt || { cat /tmp/i386/lintian.txt >&2; fail "lintian, i386"; }
for p in libservdb0.1 libnss-servdb; do
  dpkg-deb -f "/tmp/i386/${p}_0.1.0-1_i386.deb" Multi-Arch Depends | grep -qx 'Multi-Arch: same' ||
    fail "$p:i386 is not Multi-Arch: same"
done
echo "i386: libc6:i386 installed, the packages built and lintian clean in $((SECONDS - t)) s"

# Both architectures at once: dpkg refuses a shared path whose bytes differ.
i386_debs=(/tmp/i386/libservdb0.1_0.1.0-1_i386.deb /tmp/i386/libnss-servdb_0.1.0-1_i386.deb)
run "dpkg -i amd64 and i386" dpkg -i "${files[@]}" "${i386_debs[@]}"
both=(libservdb0.1:amd64 libservdb-dev servdb libnss-servdb:amd64 libservdb0.1:i386
      libnss-servdb:i386)
for p in "${both[@]}"; do
  [ "$(status "$p")" = ii ] || fail "$p: status '$(status "$p")' beside i386"
done
cmp -s /etc/nsswitch.conf /tmp/nsswitch.want ||
  { diff /tmp/nsswitch.want /etc/nsswitch.conf >&2; fail "amd64 and i386: nsswitch.conf"; }

# A 32-bit program: the system's getservbyname_r through the module alone,
# which must be the i386 one, and servdb's own call through libservdb.so.0.1.
cat > /tmp/lookup32.c <<'C'
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <link.h>
#include <netdb.h>
#include <nss.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <servdb/netdb.h>
static int module(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  (void)data;
  if (strstr(info->dlpi_name, "libnss_servdb")) printf("%s\n", info->dlpi_name);
  return 0;
}
int main(void) {
  struct servent se, *sp = NULL;
  struct servent_data sd = {0};
  char buf[1024];
  if (__nss_configure_lookup("services", "servdb") != 0) return 2;
  if (getservbyname_r("sdt-alias", "tcp", &se, buf, sizeof buf, &sp) != 0 || !sp) return 1;
  printf("%zu-bit nss: %s %d\n", 8 * sizeof(void *), sp->s_name, ntohs((uint16_t)sp->s_port));
  dl_iterate_phdr(module, NULL);
  sp = _getservbyname_r("sdt-alias", "tcp", &se, &sd);
  if (sp) printf("libservdb: %s %d\n", sp->s_name, ntohs((uint16_t)sp->s_port));
  _endservent_r(&sd);
  return !sp;
}
C
i686-linux-gnu-gcc -std=c11 -Wall -Werror -idirafter /usr/include /tmp/lookup32.c \
  -L/usr/lib/i386-linux-gnu -l:libservdb.so.0.1 -o /tmp/lookup32 ||
  fail "the 32-bit program does not build"
file -L /tmp/lookup32 | grep -q 'ELF 32-bit' || fail "/tmp/lookup32 is not 32-bit"
needed=$(ldd /tmp/lookup32)
grep -Eq 'libservdb\.so\.0\.1 => (/usr)?/lib/i386-linux-gnu/' <<<"$needed" ||
  fail "the 32-bit program does not use libservdb0.1:i386: $needed"
got=$(/tmp/lookup32) || fail "the 32-bit program found nothing: '$got'"
want32=$(printf '%s\n' '32-bit nss: servdb-deb-test 40999' \
  "$(readlink -f /usr/lib/i386-linux-gnu/libnss_servdb.so.2)" 'libservdb: servdb-deb-test 40999')
[ "$(printf '%s\n' "$got" | sed 's|^/lib/|/usr/lib/|')" = "$want32" ] ||
  fail "the 32-bit program printed '$got', not '$want32'"
expect "$want" getent -s servdb services sdt-alias/tcp
printf '%s\n' "$got"

# The line stays while either module is installed, and the one word goes
# with the last of them; a second architecture's install never puts back
# a servdb that the administrator took off.
run "dpkg -r libnss-servdb:i386" dpkg -r libnss-servdb:i386
cmp -s /etc/nsswitch.conf /tmp/nsswitch.want || fail "removing i386 alone changed nsswitch.conf"
if /tmp/lookup32 > /dev/null 2>&1; then fail "the 32-bit program answers without its module"; fi
expect "$want" getent -s servdb services sdt-alias/tcp
run "dpkg -i libnss-servdb:i386" dpkg -i /tmp/i386/libnss-servdb_0.1.0-1_i386.deb
cmp -s /etc/nsswitch.conf /tmp/nsswitch.want || fail "i386 again: nsswitch.conf"
run "dpkg -P libnss-servdb, both" dpkg -P libnss-servdb:amd64 libnss-servdb:i386
cmp -s /etc/nsswitch.conf /tmp/nsswitch.before ||
  { diff /tmp/nsswitch.before /etc/nsswitch.conf >&2; fail "amd64 and i386 purged: nsswitch.conf"; }
[ ! -e /var/lib/libnss-servdb ] || fail "amd64 and i386 purged: /var/lib/libnss-servdb left"
run "dpkg -i libnss-servdb:amd64" dpkg -i "$nss_deb"
cp -p /tmp/nsswitch.before /etc/nsswitch.conf   # the administrator's choice
run "dpkg -i libnss-servdb:i386" dpkg -i /tmp/i386/libnss-servdb_0.1.0-1_i386.deb
cmp -s /etc/nsswitch.conf /tmp/nsswitch.before || fail "the i386 install put servdb back"
run "dpkg -P, all" dpkg -P "${both[@]}"
for p in "${both[@]}"; do
  case $(status "$p") in un | pn | "") ;; *) fail "$p: status '$(status "$p")' after purge" ;; esac
done
cmp -s /etc/nsswitch.conf /tmp/nsswitch.before || fail "all purged: nsswitch.conf"
echo "amd64 and i386 side by side: one word on the line, taken off with the last module"
