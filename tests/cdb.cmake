# The compiled database: reader and writer.
add_executable(cdb_test ${CMAKE_CURRENT_SOURCE_DIR}/cdb_test.cc)
# servdb_internal for the digest, which the writer shares with the library.
target_link_libraries(cdb_test PRIVATE servdb_cdb servdb_writer servdb_internal
  GTest::gtest_main)
gtest_discover_tests(cdb_test)
