# Lookups in parallel threads; .ci/steps/11-tsan.sh runs it under the
# thread sanitizer too.
servdb_add_test(concurrency_test LIBRARIES servdb_compile)
