#!/usr/bin/env bash
# Measures everything doc/performance.md reports, in one
# run, and writes the table and the plot.
#
#   bench/measure.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR is a build with -DSERVDB_BUILD_BENCH=ON (default build-bench);
# OUT_DIR receives the JSON of each benchmark, report.md and the plot's data
# (default BUILD_DIR/bench/results). The lookups run pinned to one processor
# (CPU, default the idlest one), ten repetitions each, the repetitions of all
# benchmarks interleaved in random order so that a change of load on the
# machine falls on all alike; the report takes the fastest of each.
#
# Thread scaling runs unpinned, in a run of its own. With BASE set to the
# build folder of the same benchmarks over an earlier library, the figures
# that must not get slower are measured in both, in alternating runs.
#
# The host C library reads /etc/services only. For the plot, each generated
# file is mounted over it in a private mount namespace (unshare -m, as
# root) while the host's lookups run; without that the host appears at the
# size of the real /etc/services alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-bench}
out=${2:-$build/bench/results}
cpu=${CPU:-$(python3 "$here/idlest_cpu.py")}
echo "pinned to processor $cpu"
bench=$build/bench
data=$bench/data
mkdir -p "$out"
pin=(taskset -c "$cpu")
command -v taskset >/dev/null || pin=()

cat /proc/loadavg >"$out/load.txt"
echo "== lookups"
"${pin[@]}" "$bench/bench_lookup" --benchmark_filter='-^Threads/' \
  --benchmark_repetitions=10 \
  --benchmark_min_time=0.05 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/lookup.json" --benchmark_out_format=json >/dev/null

echo "== fresh lookups at the defaults with no database, in a process of their own"
"${pin[@]}" "$bench/bench_lookup" --text-defaults --benchmark_repetitions=10 \
  --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/text.json" --benchmark_out_format=json >/dev/null

echo "== threads (unpinned)"
# (Repetitions in turn: this Google Benchmark cannot interleave them with
# threads.)
"$bench/bench_lookup" --benchmark_filter='^Threads/' --benchmark_repetitions=10 \
  --benchmark_min_time=0.05 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/threads.json" --benchmark_out_format=json >/dev/null

# The figures compared with the earlier library: the same benchmarks.
same='^(Cdb/Hit|Cdb/HitHot|Cdb/Miss|CdbPerCall/Hit|Text/EarlyHit|TextPerCall/EarlyHit|TextPerCall/Miss|Fresh/Hit|Fresh/EarlyHit|FreshPath/Hit)/etc$'
if [ -n "${BASE:-}" ]; then
  echo "== this library and the one in $BASE, in turn"
  for round in 1 2; do
    for side in ours base; do
      b=$bench; [ "$side" = base ] && b=$BASE/bench
      "${pin[@]}" "$b/bench_lookup" --sizes= --benchmark_filter="$same" \
        --benchmark_repetitions=5 --benchmark_min_time=0.05 \
        --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true \
        --benchmark_out="$out/$side-$round.json" --benchmark_out_format=json \
        >/dev/null
      "${pin[@]}" "$b/bench_lookup" --text-defaults \
        --benchmark_repetitions=5 --benchmark_min_time=0.05 \
        --benchmark_report_aggregates_only=true \
        --benchmark_out="$out/$side-text-$round.json" \
        --benchmark_out_format=json >/dev/null
    done
  done
fi

echo "== the host's lookups on each generated file"
sizes=$(cd "$data" && ls services-* | sed -n 's/^services-\([0-9]*\)$/\1/p' |
        sort -n)
for n in $sizes; do
  if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    unshare -m sh -c 'mount --bind "$1" /etc/services && shift && exec "$@"' \
      sh "$data/services-$n" "${pin[@]}" "$bench/bench_lookup" --host-only \
      --benchmark_repetitions=5 --benchmark_min_time=0.05 \
      --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true \
      --benchmark_out="$out/host-$n.json" --benchmark_out_format=json \
      >/dev/null
  fi
done

echo "== servdb build"
"$bench/bench_build" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/build.json" --benchmark_out_format=json >/dev/null
# The same figures as /usr/bin/time -v prints them, once per size.
if [ -x /usr/bin/time ]; then
  for n in $sizes; do
    /usr/bin/time -v "$build/tools/servdb/servdb" build \
      -o "$out/build-$n.cdb" "$data/services-$n" >/dev/null 2>"$out/time-$n.txt"
    rm -f "$out/build-$n.cdb"
  done
fi

cat /proc/loadavg >>"$out/load.txt"
python3 "$here/report.py" "$out" >"$out/report.md"
cat "$out/report.md"
if command -v gnuplot >/dev/null; then
  gnuplot -e "datafile='$out/scale.dat'; outfile='$here/lookup_scale.svg'" \
    "$here/plot.gp"
  echo "plot: $here/lookup_scale.svg"
fi
