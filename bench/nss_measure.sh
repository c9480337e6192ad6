#!/usr/bin/env bash
# The services database's sources through the system's getservbyname_r on
# /etc/services, side by side in one run of bench_nss: files, servdb and,
# when it can be had, the system's Berkeley-DB module (`db`).
#
#   bench/nss_measure.sh [BUILD_DIR] [OUT_FILE]
#
# BUILD_DIR is a build with -DSERVDB_BUILD_BENCH=ON (default build-bench);
# OUT_FILE receives the JSON (default BUILD_DIR/bench/results/nss.json).
#
# The db module is Debian's libnss-db package, fetched with apt-get download
# and unpacked with dpkg -x into the build tree, never installed. It reads
# /var/lib/misc/services.db and its tools read /etc/default/libnss-db, so
# as root the run takes place in a private mount namespace (unshare -m)
# where both are the build tree's and the package's own Makefile builds the
# database; the machine's files are not touched. Without that, the db rows
# are left out. Pinned to processor CPU (default 2), ten repetitions
# interleaved in random order; compare the fastest of each.
set -euo pipefail
build=${1:-build-bench}
bench=$build/bench
out=${2:-$bench/results/nss.json}
mkdir -p "$(dirname "$out")"
data=$(cd "$bench/data" && pwd)
db=$data/nss-db
cpu=${CPU:-2}
pin=(taskset -c "$cpu")
command -v taskset >/dev/null || pin=()
run=("${pin[@]}" "$bench/bench_nss" --benchmark_repetitions=10
     --benchmark_min_time=0.1 --benchmark_enable_random_interleaving=true
     --benchmark_out="$out" --benchmark_out_format=json)

cmake --build "$build" --target bench_nss >/dev/null

have_db=false
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  if [ ! -d "$db/lib" ]; then
    rm -rf "$db.tmp" && mkdir -p "$db.tmp"
    if (cd "$db.tmp" && apt-get download -q libnss-db >/dev/null 2>&1); then
      dpkg -x "$db.tmp"/libnss-db_*.deb "$db"
      lib=$(dirname "$(find "$db" -name 'libnss_db-*.so' | head -1)")
      ln -sf "$(basename "$(find "$lib" -name 'libnss_db-*.so' | head -1)")" \
        "$lib/libnss_db.so.2"
    fi
    rm -rf "$db.tmp"
  fi
  [ -e "$db/usr/bin/makedb" ] && have_db=true
fi

# The fastest repetition of each row, and the ratios to servdb's.
report() {
  python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
best = {}
for r in runs:
    if r.get("run_type") != "iteration" or "error_occurred" in r:
        continue
    _, row, source = r["run_name"].split("/")
    t = r["real_time"] / 1000.0
    best[(row, source)] = min(t, best.get((row, source), t))
sources = [s for s in ("files", "servdb", "db") if ("first", s) in best]
print("| lookup | " + " | ".join(sources) + " | " +
      " | ".join(f"{s} ÷ servdb" for s in sources if s != "servdb") + " |")
print("|---" * (2 * len(sources)) + "|")
for row in ("first", "average", "miss"):
    t = {s: best[(row, s)] for s in sources}
    cells = [f"{t[s]:.2f} µs" for s in sources]
    cells += [f"{t[s] / t['servdb']:.2f}×" for s in sources if s != "servdb"]
    print(f"| {row} | " + " | ".join(cells) + " |")
PY
}

if ! $have_db; then
  echo "no Berkeley-DB module here: files and servdb only"
  "${run[@]}" >/dev/null
  report
  exit
fi
# In the namespace: /etc/default with the package's settings beside the
# machine's, and an empty /var/lib/misc where the package's Makefile builds
# services.db from /etc/services.
rm -rf "$db/default" "$db/misc" && mkdir -p "$db/default" "$db/misc"
cp -a /etc/default/. "$db/default/"
cp "$db/etc/default/libnss-db" "$db/default/"
cp "$db/var/lib/misc/Makefile" "$db/misc/"
unshare -m bash -c '
  set -e
  mount --bind "$1/default" /etc/default
  mount --bind "$1/misc" /var/lib/misc
  PATH=$1/usr/bin:$PATH make -s -C /var/lib/misc >/dev/null 2>&1
  [ -s /var/lib/misc/services.db ]
  shift
  exec "$@"' sh "$db" "${run[@]}" >/dev/null
report
