# A copy of the library whose default locations lie in the build tree.
set(servdb_test_defaults ${CMAKE_CURRENT_BINARY_DIR}/defaults)
servdb_add_primitives(servdb_test_primitives
  "${servdb_test_defaults}/services" "${servdb_test_defaults}/db/services.cdb")
add_library(servdb_testpaths STATIC)
target_link_libraries(servdb_testpaths PRIVATE
  servdb_lookup servdb_test_primitives servdb_cdb)
target_include_directories(servdb_testpaths PUBLIC
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/lib/libc/net)

# servdb_testpaths first, so that its primitives are the ones linked. The
# suite owns fixed paths: its tests must not run at the same time.
servdb_add_test(defaults_test
  LIBRARIES servdb_testpaths servdb_compile
  DEFINITIONS SERVDB_TEST_SERVICES="${servdb_test_defaults}/services"
    SERVDB_TEST_DATABASE="${servdb_test_defaults}/db/services.cdb"
  PROPERTIES RESOURCE_LOCK servdb_defaults)
