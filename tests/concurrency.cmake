# Lookups in parallel threads; .ci/steps/11-tsan.sh runs it under the
# thread sanitizer too.
add_executable(concurrency_test ${CMAKE_CURRENT_SOURCE_DIR}/concurrency_test.cc)
target_include_directories(concurrency_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(concurrency_test PRIVATE servdb_compile GTest::gtest_main)
gtest_discover_tests(concurrency_test)
