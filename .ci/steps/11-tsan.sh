# The concurrency test under the thread sanitizer, in a build of its own.
cmake -S . -B build-ci-tsan -G Ninja -DSERVDB_WERROR=ON \
  -DSERVDB_SANITIZE=thread
cmake --build build-ci-tsan -j "$jobs" --target concurrency_test image_test
for t in concurrency_test image_test; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-ci-tsan/tests/$t
done
