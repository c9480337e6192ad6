#!/usr/bin/env bash
# The ratios doc/performance.md sets as targets for the
# first lookup, the text form, a stale database, threads and the
# fresh-state call, measured in one run; with BASE, the same benchmarks of
# another build (the code before a change) side by side, in alternating
# runs (the first lookups in the same rounds).
#
#   [BASE=OTHER_BUILD] [CPU=N] bench/ratios.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR (default build-bench) and BASE are builds with
# -DSERVDB_BUILD_BENCH=ON of the same bench/. OUT_DIR (default
# BUILD_DIR/bench/ratios) receives the JSON of each run and table.md.
# Pinned to processor CPU (default the idlest) except for the threads.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-bench}
out=${2:-$build/bench/ratios}
mkdir -p "$out"
rm -f "$out"/*.json
cpu=${CPU:-$(python3 "$here/idlest_cpu.py")}
pin=(taskset -c "$cpu")
command -v taskset >/dev/null || pin=()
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

reps=(--benchmark_repetitions=5 --benchmark_min_time=0.05
      --benchmark_enable_random_interleaving=true
      --benchmark_report_aggregates_only=true)
for round in 1 2; do
  for side in "${sides[@]}"; do
    b=$(dir "$side")
    echo "== round $round, $side: text form and host; stale database; lookups"
    # shellcheck disable=SC2046
    "${pin[@]}" "$b/bench_lookup" --text-defaults "${reps[@]}" \
      $(json "$side-text-$round") >/dev/null
    # shellcheck disable=SC2046
    "${pin[@]}" "$b/bench_nss_stale" "${reps[@]}" \
      $(json "$side-stale-$round") >/dev/null
    # shellcheck disable=SC2046
    "${pin[@]}" "$b/bench_lookup" --sizes= "${reps[@]}" \
      --benchmark_filter='^(Fresh/Hit|Floor/StatServices|Floor/StatThenProbe|Cdb/Hit|Cdb/HitHot|Cdb/Miss|Text/EarlyHit|Text/Miss)/etc$' \
      $(json "$side-lookup-$round") >/dev/null
    echo "== round $round, $side: threads (unpinned)"
    # shellcheck disable=SC2046
    "$b/bench_lookup" --sizes= --benchmark_repetitions=3 \
      --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true \
      --benchmark_filter='^Threads/(Fresh|StatServices)/' \
      $(json "$side-threads-$round") >/dev/null
  done
done
cat /proc/loadavg >>"$out/load.txt"
python3 "$here/ratios.py" "$out" | tee "$out/table.md"
