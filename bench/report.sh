#!/usr/bin/env bash
# The one command behind doc/performance.md: makes the Berkeley-DB module
# ready (bench/nss_db.sh), measures everything in one run
# (bench/ratios.sh: the JSON of each benchmark and table.md) and draws the
# plots from that run's JSON (bench/plots.py: first-lookup.svg,
# threads.svg).
#
#   [BASE=...] [CPU=N] [ROUNDS=N] [REPS=N] bench/report.sh [--doc] [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR (default build-bench) is a build with -DSERVDB_BUILD_BENCH=ON;
# OUT_DIR (default BUILD_DIR/bench/report) receives everything. With
# --doc, the table and the plots also replace those of doc/performance.md
# (the table between its two markers, the plots as
# doc/performance-*.svg). The variables are ratios.sh's: ROUNDS=5 REPS=1
# gives rough figures in a few minutes, to try the command out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
doc=no
if [ "${1:-}" = --doc ]; then doc=yes; shift; fi
build=${1:-build-bench}
out=${2:-$build/bench/report}
mkdir -p "$out"

cmake --build "$build" --target servdb_bench_data bench_first bench_lookup \
  bench_nss bench_nss_stale bench_format bench_build >/dev/null
bash "$here/nss_db.sh" "$build"
bash "$here/ratios.sh" "$build" "$out"
python3 "$here/plots.py" "$out"

if [ "$doc" = yes ]; then
  root=$(cd "$here/.." && pwd)
  for plot in first-lookup threads; do
    [ ! -e "$out/$plot.svg" ] || cp "$out/$plot.svg" "$root/doc/performance-$plot.svg"
  done
  python3 - "$out/table.md" "$root/doc/performance.md" <<'PY'
import sys
table = open(sys.argv[1], encoding="utf-8").read().strip()
path = sys.argv[2]
doc = open(path, encoding="utf-8").read()
start, end = "<!-- table: bench/report.sh -->", "<!-- end of the table -->"
a, b = doc.index(start) + len(start), doc.index(end)
open(path, "w", encoding="utf-8").write(doc[:a] + "\n" + table + "\n" + doc[b:])
print("doc/performance.md: table and plots replaced")
PY
fi
