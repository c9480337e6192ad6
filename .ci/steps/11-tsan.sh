# The concurrency tests, and the name-service module's C client on the
# system's calls from 16 threads, under the thread sanitizer, in a build of
# their own.
cmake -S . -B build-ci-tsan -G Ninja -DSERVDB_WERROR=ON \
  -DSERVDB_SANITIZE=thread
cmake --build build-ci-tsan -j "$jobs" --target concurrency_test image_test \
  nss_client nss_servdb_system nss_servdb_own servdb_cmd
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
for t in concurrency_test image_test; do
  build-ci-tsan/tests/$t
done
ctest --test-dir build-ci-tsan -R '^nss_c_client$' --output-on-failure |
  tee build-ci-tsan/nss-tsan.txt
grep -q '100% tests passed, 0 tests failed out of 1' build-ci-tsan/nss-tsan.txt ||
  fail "nss_c_client under the thread sanitizer"
