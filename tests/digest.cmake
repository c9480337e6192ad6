# A read error while the services file is hashed, through the digest, the
# build and the defaults' choice of form. The suite interposes read(2); it
# uses the default locations of servdb_testpaths (tests/defaults.cmake),
# whose defaults it links.
servdb_add_test(digest_test
  LIBRARIES servdb_compile ${CMAKE_DL_LIBS} DEFAULTS servdb_testpaths
  INCLUDES ${PROJECT_SOURCE_DIR}/lib/libc/cdb
  DEFINITIONS SERVDB_TEST_SERVICES="${servdb_test_defaults}/services"
    SERVDB_TEST_DATABASE="${servdb_test_defaults}/db/services.cdb"
  PROPERTIES RESOURCE_LOCK servdb_defaults)
