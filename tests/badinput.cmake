# Malformed services lines and damaged databases, as tables: what the
# command says and what lookups give.
add_executable(badinput_test ${CMAKE_CURRENT_SOURCE_DIR}/badinput_test.cc)
target_include_directories(badinput_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/lib/libc/cdb)
target_compile_definitions(badinput_test PRIVATE
  SERVDB_BINARY="$<TARGET_FILE:servdb_cmd>")
target_link_libraries(badinput_test PRIVATE servdb_internal GTest::gtest_main)
add_dependencies(badinput_test servdb_cmd)
gtest_discover_tests(badinput_test)
