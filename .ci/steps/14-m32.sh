# 32 bits under the address and undefined-behaviour sanitizers, where
# size_t is 32 bits and a length from a file plus one can wrap to 0: clang
# for i686 (cmake/toolchains/i686-linux-gnu-clang.cmake), whose programs run
# as they are on the x86-64 kernel, no emulator, with GoogleTest built for
# it from Debian's googletest source. It runs the suites of crafted and
# damaged files and the replays of the fuzz corpora, then fuzzes each
# target for SERVDB_M32_FUZZ_SECONDS (20) with clang's i386 libFuzzer, as
# many at once as there are jobs. An input that crashes is copied into
# fuzz/corpus/<target>/ as a regression case, as 10-fuzz does.
# (Debian's -m32 multilib compilers cannot be installed beside the cross
# compilers of 35-cross, which they conflict with.)
m32=build-ci-m32
tc=$PWD/cmake/toolchains/i686-linux-gnu-clang.cmake
mkdir -p "$m32"
cmake -S /usr/src/googletest -B "$m32/gtest" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$PWD/$m32/gtest-root" > "$m32/gtest.log"
cmake --build "$m32/gtest" -j "$jobs" >> "$m32/gtest.log"
cmake --install "$m32/gtest" >> "$m32/gtest.log"
cmake -S . -B "$m32/servdb" -G Ninja -DSERVDB_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_FIND_ROOT_PATH="$PWD/$m32/gtest-root" \
  -DSERVDB_SANITIZE=address,undefined -DSERVDB_BUILD_FUZZ=ON > /dev/null
fuzz_names=(cdb record text build)
suites=(badinput_test record_test cdb_test damage_test blocks_test
        name_bounds_test)
cmake --build "$m32/servdb" -j "$jobs" --target "${suites[@]}" \
  "${fuzz_names[@]/#/replay_}" "${fuzz_names[@]/#/fuzz_}"
file "$m32/servdb/tools/servdb/servdb" | grep -q 'ELF 32-bit.*80386' ||
  fail "the command is not an i386 program"

# Left out: the sweeps that start a process for each damaged file (the
# 32-bit runtime's start-up makes them minutes) and the long random
# damage and memory tests, which 02-sanitizers and 35-cross run.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$m32/servdb" --output-on-failure -j "$jobs" \
  -R '^(BadInput|Record|Cdb[A-Za-z]*|Damage|Blocks|NameBounds)\.|^fuzz_replay_' \
  -E '^(Damage\.FirstLookupOfAProcessRefusesEveryFlippedBit|Damage\.StatusAndCheckNameEveryDamage|Blocks\.RandomDamageIsFoundAndNeverAnswered|Blocks\.MemoryGrowsWithTheBlocksTouched)$'

fuzz_seconds=${SERVDB_M32_FUZZ_SECONDS:-20}
work=$m32/fuzz-work
rm -rf "$work"
fuzz_one() {
  local t=$1 w=$work/$1
  mkdir -p "$w/corpus" "$w/artifacts"
  "$m32/servdb/fuzz/${t}_fuzz" -max_total_time="$fuzz_seconds" \
    -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$w/artifacts/" "$w/corpus" "fuzz/corpus/$t" \
    > "$w/fuzz.log" 2>&1
}
fuzz_status=()
for ((i = 0; i < ${#fuzz_names[@]}; i += jobs)); do
  pids=()
  for t in "${fuzz_names[@]:i:jobs}"; do fuzz_one "$t" & pids+=($!); done
  for p in "${pids[@]}"; do
    if wait "$p"; then fuzz_status+=(0); else fuzz_status+=(1); fi
  done
done
fuzz_failed=()
for i in "${!fuzz_names[@]}"; do
  t=${fuzz_names[$i]} w=$work/${fuzz_names[$i]}
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$w/fuzz.log" \
          2>/dev/null || true)
  echo "$t: ${execs:-0} executions in ${fuzz_seconds} s on i386"
  [ "${fuzz_status[$i]}" -eq 0 ] && continue
  fuzz_failed+=("$t")
  tail -n 40 "$w/fuzz.log" || true
  for a in "$w"/artifacts/*; do
    [ -e "$a" ] || continue
    cp "$a" "fuzz/corpus/$t/regress-m32-$(basename "$a")"
    echo "$t: new regression case fuzz/corpus/$t/regress-m32-$(basename "$a")"
  done
done
[ ${#fuzz_failed[@]} -eq 0 ] || fail "fuzzing on i386 failed: ${fuzz_failed[*]}"
