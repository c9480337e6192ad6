# A copy of the library whose default locations lie in the build tree.
set(servdb_test_defaults ${CMAKE_CURRENT_BINARY_DIR}/defaults)
servdb_add_defaults(servdb_testpaths
  "${servdb_test_defaults}/services" "${servdb_test_defaults}/db/services.cdb")

# The suite owns fixed paths: its tests must not run at the same time.
servdb_add_test(defaults_test
  LIBRARIES servdb_compile DEFAULTS servdb_testpaths
  DEFINITIONS SERVDB_TEST_SERVICES="${servdb_test_defaults}/services"
    SERVDB_TEST_DATABASE="${servdb_test_defaults}/db/services.cdb"
  TARGET_FILES SERVDB_BINARY servdb_cmd
  PROPERTIES RESOURCE_LOCK servdb_defaults)
