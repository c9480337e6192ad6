#!/usr/bin/env bash
# Measures the targets of doc/performance.md in one run, and what its plots
# draw: the first lookup of new processes (bench_first, at every generated
# size), the lookups kept open and on a fresh state, the text form, a stale
# database, threads through the system's call, the port keys, colliding
# keys and builds. With BASE, the same benchmarks of another build (the
# code before a change) side by side, in alternating runs (the first
# lookups in the same rounds).
#
#   [BASE=OTHER_BUILD] [CPU=N] [ROUNDS=N] [REPS=N] bench/ratios.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR (default build-bench) and BASE are builds with
# -DSERVDB_BUILD_BENCH=ON of the same bench/. OUT_DIR (default
# BUILD_DIR/bench/ratios) receives the JSON of each run, load.txt, log.txt
# (the benchmarks' standard error), table.md and first.md (every kind of
# first lookup). Pinned to processor CPU (default the idlest) except for the
# threads. ROUNDS new processes per kind of first lookup (default 101),
# REPS repetitions of each other benchmark per round (default 5); fewer
# give rougher figures sooner. Run bench/nss_db.sh first (as root) for the
# Berkeley-DB module's rows; bench/report.sh does both and draws the plots.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-bench}
out=${2:-$build/bench/ratios}
mkdir -p "$out"
rm -f "$out"/*.json "$out/log.txt"
# What the benchmarks print on standard error goes to log.txt; its end is
# shown when one fails.
exec 3>&2 2>>"$out/log.txt"
trap 'status=$?; [ $status -eq 0 ] || { tail -20 "$out/log.txt" >&3;
  echo "ratios.sh: failed (status $status); all of it in $out/log.txt" >&3; }' EXIT
cpu=${CPU:-$(python3 "$here/idlest_cpu.py")}
pin=(taskset -c "$cpu")
command -v taskset >/dev/null || pin=()
reps=${REPS:-5}
# The long benchmarks (builds, threads) repeat at most 3 times.
long_reps=$((reps < 3 ? reps : 3))
sides=(ours)
[ -n "${BASE:-}" ] && sides+=(base)
dir() { if [ "$1" = ours ]; then echo "$build/bench"; else echo "$BASE/bench"; fi; }
json() { echo "--benchmark_out=$out/$1.json --benchmark_out_format=json"; }
cat /proc/loadavg >"$out/load.txt"

echo "== first lookups of new processes (pinned to $cpu)"
base_flag=()
[ -n "${BASE:-}" ] && base_flag=(--base="$(cd "$BASE/bench" && pwd)")
# shellcheck disable=SC2046
"${pin[@]}" "$build/bench/bench_first" --rounds="${ROUNDS:-101}" \
  "${base_flag[@]}" $(json first) >/dev/null

interleaved=(--benchmark_repetitions="$reps" --benchmark_min_time=0.05
             --benchmark_enable_random_interleaving=true
             --benchmark_report_aggregates_only=true)
# The kept-open and fresh-state lookups the targets compare, on
# /etc/services and on three generated sizes.
lookups='^(Fresh/Hit|FreshPath/Hit|Floor/StatServices|Floor/StatThenProbe|Cdb/Hit|Cdb/HitHot|Cdb/Miss|Text/EarlyHit|Text/Miss|Host/Hit)/etc$|^(Map|Cdb)/(Hit|HitHot)/(300|12000|1000000)$'
for round in 1 2; do
  for side in "${sides[@]}"; do
    b=$(dir "$side")
    echo "== round $round, $side: text form and host; stale database; lookups; ports and colliding keys"
    # shellcheck disable=SC2046
    "${pin[@]}" "$b/bench_lookup" --text-defaults "${interleaved[@]}" \
      $(json "$side-text-$round") >/dev/null
    # shellcheck disable=SC2046
    "${pin[@]}" "$b/bench_nss_stale" "${interleaved[@]}" \
      $(json "$side-stale-$round") >/dev/null
    # shellcheck disable=SC2046
    "${pin[@]}" "$b/bench_lookup" --sizes=300,12000,1000000 "${interleaved[@]}" \
      --benchmark_filter="$lookups" $(json "$side-lookup-$round") >/dev/null
    # shellcheck disable=SC2046
    "${pin[@]}" "$b/bench_format" --sizes= "${interleaved[@]}" \
      --benchmark_filter='^(Cdb/NameHit|Cdb/PortHit|Host/PortHit)/etc$|/40000$' \
      $(json "$side-format-$round") >/dev/null
    echo "== round $round, $side: servdb build of 1,000,000 entries"
    # shellcheck disable=SC2046
    "${pin[@]}" "$b/bench_build" --sizes=1000000 --benchmark_repetitions="$long_reps" \
      --benchmark_report_aggregates_only=true \
      $(json "$side-build-$round") >/dev/null
    echo "== round $round, $side: threads (unpinned)"
    # shellcheck disable=SC2046
    "$b/bench_lookup" --sizes= --benchmark_repetitions="$long_reps" \
      --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true \
      --benchmark_filter='^Threads/(Fresh|StatServices)/' \
      $(json "$side-threads-$round") >/dev/null
  done
done
echo "== threads through the system's call: files, servdb, db (unpinned)"
# shellcheck disable=SC2046
"$build/bench/bench_nss" --benchmark_filter='^nss/threads/' \
  --benchmark_repetitions="$long_reps" --benchmark_min_time=0.05 \
  --benchmark_report_aggregates_only=true $(json nss-threads) >/dev/null
cat /proc/loadavg >>"$out/load.txt"
python3 "$here/ratios.py" "$out" | tee "$out/table.md"
