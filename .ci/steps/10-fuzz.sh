# The fuzz targets, built with clang and libFuzzer: each replays its
# committed corpus, then fuzzes for SERVDB_FUZZ_SECONDS (60) from it, all
# four at once when there are cores for it. New inputs go to the build
# folder. An input that crashes, hangs or exhausts memory is copied into
# fuzz/corpus/<target>/ as a regression case, to commit with the fix, and
# fails the step.
fuzz_seconds=${SERVDB_FUZZ_SECONDS:-60}
fuzz_build=build-ci-fuzz
cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DSERVDB_BUILD_FUZZ=ON \
  -DSERVDB_BUILD_TESTS=OFF -DSERVDB_WERROR=ON
cmake --build "$fuzz_build" -j "$jobs"

fuzz_names=(cdb record text build)
fuzz_work=$fuzz_build/fuzz-work
rm -rf "$fuzz_work"
fuzz_one() {
  local t=$1 w=$fuzz_work/$1
  mkdir -p "$w/corpus" "$w/artifacts" "$w/replayed"
  "$fuzz_build/fuzz/${t}_fuzz" -runs=0 -artifact_prefix="$w/replayed/" \
    "fuzz/corpus/$t" > "$w/replay.log" 2>&1 &&
    "$fuzz_build/fuzz/${t}_fuzz" -max_total_time="$fuzz_seconds" \
      -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$w/artifacts/" "$w/corpus" "fuzz/corpus/$t" \
      > "$w/fuzz.log" 2>&1
}
# One status per target: 0 passed.
fuzz_status=()
if [ "$jobs" -ge ${#fuzz_names[@]} ]; then
  fuzz_pids=()
  for t in "${fuzz_names[@]}"; do fuzz_one "$t" & fuzz_pids+=($!); done
  for p in "${fuzz_pids[@]}"; do
    if wait "$p"; then fuzz_status+=(0); else fuzz_status+=(1); fi
  done
else
  for t in "${fuzz_names[@]}"; do
    if fuzz_one "$t"; then fuzz_status+=(0); else fuzz_status+=(1); fi
  done
fi

fuzz_failed=()
for i in "${!fuzz_names[@]}"; do
  t=${fuzz_names[$i]} w=$fuzz_work/${fuzz_names[$i]}
  replayed=$(find "fuzz/corpus/$t" -type f | wc -l)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$w/fuzz.log" \
          2>/dev/null || true)
  echo "$t: replayed $replayed corpus inputs; ${execs:-0} executions" \
       "in ${fuzz_seconds} s"
  [ "${fuzz_status[$i]}" -eq 0 ] && continue
  fuzz_failed+=("$t")
  tail -n 40 "$w/replay.log" "$w/fuzz.log" 2>/dev/null || true
  for a in "$w"/artifacts/*; do
    [ -e "$a" ] || continue
    cp "$a" "fuzz/corpus/$t/regress-$(basename "$a")"
    echo "$t: new regression case fuzz/corpus/$t/regress-$(basename "$a")"
  done
done
[ ${#fuzz_failed[@]} -eq 0 ] || fail "fuzzing failed: ${fuzz_failed[*]}"
