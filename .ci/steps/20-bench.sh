# Benchmarks: build them with warnings as errors and run each one once, for
# the least time, so that they keep working; the name-service benchmark's
# servdb rows must run, and the scripts behind doc/performance.md must make
# their table and plots from what these runs wrote. No figure is checked
# here: the figures are measured with bench/report.sh (doc/performance.md).
cmake -S . -B build-ci-bench -G Ninja -DSERVDB_WERROR=ON \
  -DSERVDB_BUILD_TESTS=OFF -DSERVDB_BUILD_BENCH=ON >/dev/null
cmake --build build-ci-bench -j "$jobs"
smoke=build-ci-bench/bench/smoke
rm -rf "$smoke" && mkdir -p "$smoke"
# The JSON each run writes, under the names bench/ratios.sh gives them.
declare -A json=([bench_lookup]=ours-lookup-1 [bench_build]=ours-build-1
  [bench_format]=ours-format-1 [bench_nss]=nss-threads
  [bench_nss_stale]=ours-stale-1 [bench_first]=first)
for b in bench_lookup bench_build bench_format bench_nss bench_nss_stale \
         bench_first; do
  out=build-ci-bench/bench/$b.txt
  args=(--benchmark_min_time=0)
  [ "$b" = bench_first ] && args=(--rounds=1)
  args+=(--benchmark_out="$smoke/${json[$b]}.json" --benchmark_out_format=json)
  build-ci-bench/bench/$b "${args[@]}" >"$out" 2>&1 ||
    { status=$?; cat "$out"; fail "$b exited $status"; }
  # A benchmark that cannot run reports an error and still exits 0.
  if grep -q 'ERROR OCCURRED' "$out"; then
    grep 'ERROR OCCURRED' "$out" >&2
    fail "$b: some benchmarks failed"
  fi
  echo "$b: $(grep -cE '^[A-Za-z]+/' "$out") benchmarks ran once"
done
grep -q '^nss/miss/servdb' build-ci-bench/bench/bench_nss.txt ||
  fail "bench_nss: the servdb rows did not run"
grep -q '^nss/miss/servdb files' build-ci-bench/bench/bench_nss_stale.txt ||
  fail "bench_nss_stale: the servdb rows did not run"
python3 bench/ratios.py "$smoke" >"$smoke/table.md" ||
  fail "bench/ratios.py failed on the benchmarks' JSON"
grep -q '^| First lookup of a new process' "$smoke/table.md" ||
  fail "bench/ratios.py: no table"
python3 bench/plots.py "$smoke" >/dev/null ||
  fail "bench/plots.py failed on the benchmarks' JSON"
# The first lookups at each size run where bench_first could make their
# mount namespaces (as root).
svgs=(threads)
grep -q '"First/Files/[0-9]' "$smoke/first.json" && svgs+=(first-lookup)
for svg in "${svgs[@]}"; do
  python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' \
    "$smoke/$svg.svg" || fail "bench/plots.py: no $svg.svg"
done
echo "bench/ratios.py and bench/plots.py: a table and ${svgs[*]}.svg"
