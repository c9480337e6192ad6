# Benchmarks: build them with warnings as errors and run each one once, for
# the least time, so that they keep working. No figure is checked here: the
# figures are measured with bench/measure.sh (README.md, Performance).
# Sourced by .ci/run from the root, with `jobs` and `step` defined.
cmake -S . -B build-ci-bench -G Ninja -DSERVDB_WERROR=ON \
  -DSERVDB_BUILD_TESTS=OFF -DSERVDB_BUILD_BENCH=ON >/dev/null
cmake --build build-ci-bench -j "$jobs"
for b in bench_lookup bench_build bench_format; do
  out=build-ci-bench/bench/$b.txt
  build-ci-bench/bench/$b --benchmark_min_time=0 >"$out" 2>&1 ||
    { cat "$out"; echo "20-bench: $b exited $?" >&2; exit 1; }
  # A benchmark that cannot run reports an error and still exits 0.
  if grep -q 'ERROR OCCURRED' "$out"; then
    grep 'ERROR OCCURRED' "$out" >&2
    echo "20-bench: $b: some benchmarks failed" >&2
    exit 1
  fi
  echo "$b: $(grep -cE '^[A-Z][A-Za-z]*/' "$out") benchmarks ran once"
done
