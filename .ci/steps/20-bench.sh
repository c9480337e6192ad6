# Benchmarks: build them with warnings as errors and run each one once, for
# the least time, so that they keep working; the name-service benchmark's
# servdb rows must run. No figure is checked here: the figures are measured
# with bench/measure.sh and bench/nss_measure.sh (doc/performance.md).
cmake -S . -B build-ci-bench -G Ninja -DSERVDB_WERROR=ON \
  -DSERVDB_BUILD_TESTS=OFF -DSERVDB_BUILD_BENCH=ON >/dev/null
cmake --build build-ci-bench -j "$jobs"
for b in bench_lookup bench_build bench_format bench_nss bench_nss_stale \
         bench_first; do
  out=build-ci-bench/bench/$b.txt
  args=(--benchmark_min_time=0)
  [ "$b" = bench_first ] && args=(--rounds=1)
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
