# Every name of real services files, in both forms, against a plain reading.
servdb_add_test(services_test LIBRARIES servdb_compile
  DEFINITIONS SERVDB_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data")
