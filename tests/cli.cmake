add_executable(cli_test ${CMAKE_CURRENT_SOURCE_DIR}/cli_test.cc)
target_include_directories(cli_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(cli_test PRIVATE
  SERVDB_BINARY="$<TARGET_FILE:servdb_cmd>")
target_link_libraries(cli_test PRIVATE GTest::gtest_main)
add_dependencies(cli_test servdb_cmd)
gtest_discover_tests(cli_test)
