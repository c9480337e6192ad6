# servdb status, through every state: in a folder of its own, and at the
# default locations of servdb_testpaths (tests/defaults.cmake), where a
# fresh state of that library must answer from the form status names.
add_executable(status_test ${CMAKE_CURRENT_SOURCE_DIR}/status_test.cc)
target_include_directories(status_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(status_test PRIVATE
  SERVDB_BINARY="$<TARGET_FILE:servdb_cmd>"
  SERVDB_TEST_SERVICES="${CMAKE_CURRENT_BINARY_DIR}/defaults/services"
  SERVDB_TEST_DATABASE="${CMAKE_CURRENT_BINARY_DIR}/defaults/db/services.cdb")
# servdb_testpaths first, so that its primitives are the ones linked.
target_link_libraries(status_test PRIVATE
  servdb_testpaths servdb_compile GTest::gtest_main)
add_dependencies(status_test servdb_cmd)
# It shares the fixed paths with defaults_test.
# A lookup that waits (a FIFO in the database's place) fails, not hangs.
math(EXPR servdb_status_timeout "120 * ${SERVDB_TEST_TIME_SCALE}")
gtest_discover_tests(status_test PROPERTIES RESOURCE_LOCK servdb_defaults
  TIMEOUT ${servdb_status_timeout})
