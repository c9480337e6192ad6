#!/usr/bin/env bash
# Makes ready the system's Berkeley-DB module (`services: db`) for the
# benchmarks that set servdb beside it: bench_first and bench_nss.
#
#   bench/nss_db.sh [BUILD_DIR] [SIZE...]
#
# BUILD_DIR is a build with -DSERVDB_BUILD_BENCH=ON (default build-bench).
# The module is Debian's libnss-db, fetched with apt-get download and
# unpacked with dpkg -x into BUILD_DIR/bench/data/nss-db/pkg, never
# installed. It reads /var/lib/misc/services.db, which the package's own
# Makefile and makedb build from /etc/services: that is done here in a
# private mount namespace (unshare -m, as root) where /etc/default holds
# the package's settings beside the machine's, /var/lib/misc is a folder of
# the build tree and, for each SIZE (default: every generated size), the
# generated services-SIZE lies over /etc/services. The databases land in
# nss-db/db-etc/ and nss-db/db-SIZE/; the machine's files are not touched.
# A database newer than its source is kept. Without root, a namespace or
# the package, says so and exits 0: the benchmarks then leave db out.
set -euo pipefail
build=${1:-build-bench}
shift || true
data=$(cd "$build/bench/data" && pwd)
nss_db=$data/nss-db
pkg=$nss_db/pkg
sizes=("$@")
if [ ${#sizes[@]} -eq 0 ]; then
  mapfile -t sizes < <(cd "$data" && ls services-* 2>/dev/null |
    sed -n 's/^services-\([0-9]*\)$/\1/p' | sort -n)
fi

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "nss_db.sh: not root, or no mount namespace: the db module is left out"
  exit 0
fi
if [ ! -e "$pkg/usr/bin/makedb" ]; then
  rm -rf "$nss_db.tmp" "$pkg" && mkdir -p "$nss_db.tmp"
  if ! (cd "$nss_db.tmp" && apt-get download -q libnss-db >/dev/null 2>&1); then
    rm -rf "$nss_db.tmp"
    echo "nss_db.sh: apt-get download libnss-db failed: the db module is left out"
    exit 0
  fi
  mkdir -p "$pkg" && dpkg -x "$nss_db.tmp"/libnss-db_*.deb "$pkg"
  rm -rf "$nss_db.tmp"
  # The loader asks for libnss_db.so.2; the package ships the versioned
  # file and leaves the link to ldconfig.
  lib=$(dirname "$(find "$pkg" -name 'libnss_db-*.so' | head -1)")
  ln -sf "$(basename "$(find "$lib" -name 'libnss_db-*.so' | head -1)")" \
    "$lib/libnss_db.so.2"
fi
rm -rf "$nss_db/default" && mkdir -p "$nss_db/default"
cp -a /etc/default/. "$nss_db/default/"
cp "$pkg/etc/default/libnss-db" "$nss_db/default/"

# make_db LABEL SOURCE: nss-db/db-LABEL/services.db from SOURCE.
make_db() {
  local out=$nss_db/db-$1 src=$2
  if [ -s "$out/services.db" ] && [ "$out/services.db" -nt "$src" ]; then
    return
  fi
  rm -rf "$out" && mkdir -p "$out"
  cp "$pkg/var/lib/misc/Makefile" "$out/"
  unshare -m bash -c '
    set -e
    mount --make-rprivate /
    mount --bind "$1/default" /etc/default
    mount --bind "$2" /var/lib/misc
    [ "$3" = /etc/services ] || mount --bind "$3" /etc/services
    PATH=$4/usr/bin:$PATH make -s -C /var/lib/misc >/dev/null 2>&1
    [ -s /var/lib/misc/services.db ]' sh "$nss_db" "$out" "$src" "$pkg" ||
    { echo "nss_db.sh: the db module's database of $src was not made" >&2
      exit 1; }
  # Only the services database is wanted; the Makefile makes the others too.
  find "$out" -mindepth 1 ! -name services.db -delete
  echo "db module: $(du -h "$out/services.db" | cut -f1) for $src"
}
make_db etc /etc/services
for n in "${sizes[@]}"; do
  make_db "$n" "$data/services-$n"
done
