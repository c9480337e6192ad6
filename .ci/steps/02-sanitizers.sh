# The tests under the address and undefined-behaviour sanitizers.
cmake -S . -B build-ci-asan -G Ninja -DSERVDB_WERROR=ON \
  -DSERVDB_SANITIZE=address,undefined
cmake --build build-ci-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-ci-asan --output-on-failure -j "$jobs"
