# The Debian packages: built with dpkg-buildpackage from a copy of the tree,
# checked by lintian (no error, no warning), their files and the sandbox
# score of the rebuild service checked, then installed for real in an
# overlay of this system (a private mount namespace, an overlayfs over /
# whose changes go to a tmpfs, chroot), never on the system itself:
# install, lookups through the module, reinstall, remove, purge, and
# /etc/nsswitch.conf and the file tree as they were before; servdb alone;
# the services line over a table of files and over a bind-mounted one; the
# i386 packages, built there with the i686 cross compiler, beside the amd64
# ones, and a 32-bit program that looks up through the i386 module (the
# i386 C library from the registry the first time only).

deb=$(mktemp -d)
deb_src=$deb/servdb-0.1.0
mkdir "$deb_src" "$deb/debs"
# The tree as it is (committed or not), without build folders; the i386
# packages are built from the same tar file in the overlay.
git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf "$deb/debs/source.tar" 2>/dev/null
tar -xf "$deb/debs/source.tar" -C "$deb_src"
(cd "$deb_src" && DEB_BUILD_OPTIONS="parallel=$jobs" \
   dpkg-buildpackage -us -uc -b) > "$deb/build.log" 2>&1 ||
  { tail -n 60 "$deb/build.log" >&2; fail "dpkg-buildpackage failed"; }
deb_names=(libservdb0.1 libservdb-dev servdb libnss-servdb)
for p in "${deb_names[@]}"; do
  [ -f "$deb/${p}_0.1.0-1_amd64.deb" ] || [ -n "$(ls "$deb/${p}"_0.1.0-1_*.deb 2>/dev/null)" ] ||
    fail "no package $p"
done
grep -E '^[0-9]+% tests passed' "$deb/build.log" ||
  fail "the package build ran no tests"

# lintian on the .changes: nothing at error or warning level.
lintian --display-info --fail-on error,warning "$deb"/servdb_0.1.0-1_*.changes \
  > "$deb/lintian.txt" 2>&1 || { cat "$deb/lintian.txt" >&2; fail "lintian"; }
grep -v '^running with root privileges' "$deb/lintian.txt" || true
no_line -E '^[EW]: ' "$deb/lintian.txt" || fail "lintian: errors or warnings"
echo "lintian: no error, no warning"

# deb_has PACKAGE PATH...: the package holds each path.
deb_has() {
  local p=$1 list f
  shift
  list=$(dpkg-deb -c "$deb/${p}"_0.1.0-1_*.deb | awk '{print substr($6, 2)}')
  for f in "$@"; do
    grep -qxF -- "$f" <<<"$list" || grep -qxF -- "$f/" <<<"$list" ||
      fail "$p: no $f"
  done
}
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb_has libservdb0.1 "/usr/lib/$ma/libservdb.so.0.1" \
  "/usr/lib/$ma/libservdb.so.0.1.0"
deb_has libservdb-dev /usr/include/servdb/netdb.h /usr/include/servdb/servent.h \
  /usr/include/servdb/cdbr.h "/usr/lib/$ma/libservdb.a" "/usr/lib/$ma/libservdb.so" \
  "/usr/lib/$ma/pkgconfig/servdb.pc" "/usr/lib/$ma/cmake/servdb/servdbConfig.cmake" \
  /usr/share/man/man3/getservbyname_r.3servdb.gz \
  /usr/share/man/man3/getservbyport_r.3servdb.gz
deb_has servdb /usr/bin/servdb /usr/share/bash-completion/completions/servdb \
  /usr/share/man/man1/servdb.1.gz \
  /usr/share/man/man5/servdb.5.gz /usr/share/doc/servdb/format.md \
  /lib/systemd/system/servdb-rebuild.path \
  /lib/systemd/system/servdb-rebuild.service \
  /lib/systemd/system/servdb-rebuild-check.service /var/lib/servdb
deb_has libnss-servdb "/usr/lib/$ma/libnss_servdb.so.2"
for p in "${deb_names[@]}"; do
  printf '%s:\n' "$p"
  dpkg-deb -c "$deb/${p}"_0.1.0-1_*.deb | awk '$6 !~ /\/$/ || $6 ~ /var\/lib/ {
    sub(/^\./, "", $6); print "  " $6 ($7 == "->" ? " -> " $8 : "")}'
done

# The service's sandbox, as packaged: "OK" (at most 2.0) or better.
deb_score() {
  local out score
  out=$(systemd-analyze security --offline=yes "$1" 2>&1) ||
    { printf '%s\n' "$out" >&2; fail "systemd-analyze security $1"; }
  score=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*$/\1/p' <<<"$out")
  [ -n "$score" ] || { printf '%s\n' "$out" >&2; fail "no score for $1"; }
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' ||
    { printf '%s\n' "$out" >&2; fail "$1: exposure $score, above 2.0"; }
  echo "systemd-analyze security $1: $score"
}
dpkg-deb -x "$deb"/servdb_0.1.0-1_*.deb "$deb/servdb-files"
deb_score "$deb/servdb-files/lib/systemd/system/servdb-rebuild.service"
deb_score "$deb/servdb-files/lib/systemd/system/servdb-rebuild-check.service"

# The pages as packaged (configured for this system) lint clean too.
dpkg-deb -x "$deb"/libservdb-dev_0.1.0-1_*.deb "$deb/servdb-files"
for page in "$deb"/servdb-files/usr/share/man/man*/*.gz; do
  [ -L "$page" ] && continue
  out=$(zcat "$page" | groff -man -ww -z 2>&1; zcat "$page" | mandoc -Tlint -W all 2>&1)
  [ -z "$out" ] || { printf '%s\n' "$out" >&2; fail "${page##*/}: lint"; }
done
echo "the packaged manual pages lint clean"

# The .deb files of the i386 C library are kept on the host between runs,
# in a folder of their own that is all this step writes there: the overlay
# gets a copy (bound in, to take back what it renews) and reaches the
# registry only when they do not fit (.ci/deb/i386-libc.sh). The lock keeps
# runs side by side from reading a folder while another replaces it.
i386_cache=/var/cache/servdb-ci/i386
mkdir "$deb/i386-cache"
if [ -d "$i386_cache" ]; then
  flock -s "${i386_cache%/*}" cp -a "$i386_cache/." "$deb/i386-cache/"
fi

# The overlay. Its upper and work folders are on a tmpfs of the namespace
# (a folder of / itself would overlap the lower layer). /dev is the
# system's; /proc, /run and /tmp are fresh: with no /run/systemd/system the
# packages' scripts take the "not booted with systemd" path (units enabled
# by links, nothing started), and a policy-rc.d that says no to every start
# is there too.
cp .ci/deb/overlay.sh .ci/deb/i386-libc.sh "$deb/"
mkdir "$deb/ovl"
for p in "${deb_names[@]}"; do cp "$deb/${p}"_0.1.0-1_*.deb "$deb/debs/"; done
overlay_status=0
unshare -m --propagation private bash -euo pipefail -c '
  d=$1 debs=$2 scripts=$3 cache=$4
  mount -t tmpfs -o mode=0755 servdb-deb "$d"
  mkdir "$d/upper" "$d/work" "$d/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$d/upper,workdir=$d/work" "$d/root"
  [ "$(findmnt -n -o FSTYPE "$d/root")" = overlay ] || exit 98
  mount --rbind /dev "$d/root/dev"
  mount -t proc proc "$d/root/proc"
  mount -t tmpfs -o mode=0755 tmpfs "$d/root/run"
  mount -t tmpfs -o mode=1777 tmpfs "$d/root/tmp"
  cp -r "$debs" "$d/root/tmp/debs"
  cp "$scripts/overlay.sh" "$scripts/i386-libc.sh" "$d/root/tmp/"
  mkdir "$d/root/tmp/i386-cache"
  mount --bind "$cache" "$d/root/tmp/i386-cache"
  exec chroot "$d/root" /bin/bash /tmp/overlay.sh /tmp/debs /tmp/debs/source.tar "$5" \
    /tmp/i386-cache
' deb-overlay "$deb/ovl" "$deb/debs" "$deb" "$deb/i386-cache" "$jobs" || overlay_status=$?
# A renewed set replaces the kept one whole (none is kept where it came out
# empty), even when a later check failed.
if [ -e "$deb/i386-cache/.renewed" ]; then
  rm "$deb/i386-cache/.renewed"
  mkdir -p "${i386_cache%/*}"
  flock "${i386_cache%/*}" bash -euc '
    rm -rf "$1.new" "$1.old"
    if [ -n "$(ls -A "$2")" ]; then cp -a "$2" "$1.new"; fi
    if [ -e "$1" ]; then mv "$1" "$1.old"; fi
    if [ -e "$1.new" ]; then mv "$1.new" "$1"; fi
    rm -rf "$1.old"
  ' renew "$i386_cache" "$deb/i386-cache"
  echo "the i386 C library's packages kept: $(find "$i386_cache" -name '*.deb' 2>/dev/null | wc -l) files"
fi
[ "$overlay_status" -eq 0 ] ||
  fail "the install test in the overlay failed (exit $overlay_status)"
[ -z "$(ls -A "$deb/ovl")" ] || fail "the overlay's tmpfs outlived its namespace"

# The README names the packages, and warns against the module alone.
section=$(awk '/^### Debian packages/{u=1; next} u && /^##/{exit} u' README.md)
for text in libservdb0.1 libservdb-dev libnss-servdb 'dpkg-buildpackage -us -uc -b'; do
  grep -qF -- "$text" <<<"$section" || fail "README.md, Debian packages: no '$text'"
done
section=$(awk '/^## Using servdb for every program/{u=1; next} u && /^## /{exit} u' README.md)
grep -qF 'Never write `services: servdb` with nothing after it' <<<"$section" ||
  fail "README.md: no warning against 'services: servdb' alone"

rm -rf "$deb"
