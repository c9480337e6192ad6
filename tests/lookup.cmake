# Unit tests of the lookup alone, against recording stand-ins of the
# primitives and of the compiled-database probe (defined in the test).
add_executable(lookup_test ${CMAKE_CURRENT_SOURCE_DIR}/lookup_test.cc)
target_link_libraries(lookup_test PRIVATE servdb_lookup GTest::gtest_main)
gtest_discover_tests(lookup_test)
