#!/usr/bin/env bash
# The lookups kept open and on a fresh state, of two builds side by side.
#
#   bench/compare.sh BASE_BUILD NEW_BUILD [ROUNDS]
#
# Each build folder is one configured with -DSERVDB_BUILD_BENCH=ON (as
# .ci/steps/20-bench.sh or doc/performance.md configure it). In each of
# ROUNDS rounds (default 6) the two builds' bench_lookup run one after the
# other, the first of them alternating, pinned to one processor (CPU, default
# the idlest one): the kept-open and fresh-state benchmarks on the
# /etc/services dataset in one process, then the fresh-state lookups at the
# default locations with no database in a process of their own. Each run
# repeats each benchmark 3 times, interleaved. Prints, per benchmark, the
# median of its repetitions over all rounds (real time) in each build and
# their ratio NEW/BASE, a mark beside a ratio outside 1 ± TOLERANCE (default
# 0.03), and the geometric mean of the ratios of each group. The JSON of
# every run, and what the runs print on standard error (log.txt), stay in
# OUT (default NEW_BUILD/bench/compare).
set -euo pipefail
[ $# -ge 2 ] && [ $# -le 3 ] || {
  echo "usage: bench/compare.sh BASE_BUILD NEW_BUILD [ROUNDS]" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
base=$1 new=$2 rounds=${3:-6}
out=${OUT:-$new/bench/compare}
tolerance=${TOLERANCE:-0.03}
for b in "$base" "$new"; do
  [ -x "$b/bench/bench_lookup" ] ||
    { echo "bench/compare.sh: no $b/bench/bench_lookup" >&2; exit 1; }
done

# Kept open: a state opened by servent_open with SERVENT_STAYOPEN, compiled
# and text. Fresh: a zero-filled state per lookup, at the default locations
# and by path; FreshText is the defaults with no database.
kept='Cdb/Hit/etc Cdb/HitHot/etc Cdb/Miss/etc Text/EarlyHit/etc'
fresh='Fresh/Hit/etc Fresh/EarlyHit/etc Fresh/Miss/etc FreshPath/Hit/etc'
text='FreshText/EarlyHit/etc'
filter="^($(echo "$kept" "$fresh" | tr ' ' '|'))\$"

# The processor that was idlest over the last second, unless CPU is set.
cpu=${CPU:-$(python3 "$here/idlest_cpu.py")}
pin=(taskset -c "$cpu")
command -v taskset >/dev/null || pin=()
echo "pinned to processor $cpu; $rounds rounds; base $base, new $new"

rm -rf "$out"
mkdir -p "$out"
flags=(--benchmark_repetitions=3 --benchmark_min_time=0.1
       --benchmark_enable_random_interleaving=true --benchmark_out_format=json)
for round in $(seq 1 "$rounds"); do
  order=(base new)
  [ $((round % 2)) -eq 1 ] || order=(new base)
  for side in "${order[@]}"; do
    b=$base; [ "$side" = new ] && b=$new
    "${pin[@]}" "$b/bench/bench_lookup" --sizes= --benchmark_filter="$filter" \
      "${flags[@]}" --benchmark_out="$out/$side-$round.json" \
      >/dev/null 2>>"$out/log.txt"
    "${pin[@]}" "$b/bench/bench_lookup" --text-defaults "${flags[@]}" \
      --benchmark_out="$out/$side-text-$round.json" >/dev/null 2>>"$out/log.txt"
  done
  echo "round $round of $rounds done"
done

python3 - "$out" "$tolerance" "$kept" "$fresh $text" <<'PY'
import glob, json, math, statistics, sys
out, tolerance = sys.argv[1], float(sys.argv[2])
groups = [("kept open", sys.argv[3].split()), ("fresh state", sys.argv[4].split())]
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
times = {"base": {}, "new": {}}
for side in times:
    for path in glob.glob(f"{out}/{side}-*.json"):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            ns = b["real_time"] * scale[b.get("time_unit", "ns")]
            times[side].setdefault(b["run_name"], []).append(ns)
print(f"{'benchmark':<24} {'base ns':>9} {'new ns':>9} {'new/base':>9}  runs")
for title, names in groups:
    ratios = []
    for n in names:
        b, w = times["base"].get(n), times["new"].get(n)
        if not b or not w:
            print(f"{n:<24} {'missing in ' + ('base' if not b else 'new'):>29}")
            continue
        mb, mw = statistics.median(b), statistics.median(w)
        r = mw / mb
        ratios.append(r)
        mark = "" if abs(r - 1) <= tolerance else f"  outside 1 ± {tolerance:g}"
        print(f"{n:<24} {mb:9.1f} {mw:9.1f} {r:9.3f}  {len(b)}/{len(w)}{mark}")
    if ratios:
        g = math.exp(sum(map(math.log, ratios)) / len(ratios))
        print(f"{title + ', geometric mean':<44} {g:9.3f}")
PY
