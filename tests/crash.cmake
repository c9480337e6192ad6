# `servdb build` killed at random moments.
add_executable(crash_test ${CMAKE_CURRENT_SOURCE_DIR}/crash_test.cc)
target_include_directories(crash_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(crash_test PRIVATE
  SERVDB_BINARY="$<TARGET_FILE:servdb_cmd>"
  SERVDB_INJECT_LIB="$<TARGET_FILE:servdb_writefail_inject>")
target_link_libraries(crash_test PRIVATE GTest::gtest_main)
add_dependencies(crash_test servdb_cmd servdb_writefail_inject)
gtest_discover_tests(crash_test)
