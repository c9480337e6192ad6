# The compiled database: reader and writer.
add_executable(cdb_test ${CMAKE_CURRENT_SOURCE_DIR}/cdb_test.cc)
target_link_libraries(cdb_test PRIVATE servdb_cdb servdb_writer GTest::gtest_main)
gtest_discover_tests(cdb_test)
