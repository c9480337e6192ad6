add_executable(escape_test ${CMAKE_CURRENT_SOURCE_DIR}/escape_test.cc)
target_link_libraries(escape_test PRIVATE servdb_cli GTest::gtest_main)
gtest_discover_tests(escape_test)
