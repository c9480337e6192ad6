# The command with its default locations in the build tree, for what it
# does there (the database's folder).
set(servdb_cli_defaults ${CMAKE_CURRENT_BINARY_DIR}/cli-defaults)
add_executable(servdb_cmd_testpaths ${PROJECT_SOURCE_DIR}/tools/servdb/main.cc
  ${PROJECT_SOURCE_DIR}/tools/servdb/status.cc
  ${PROJECT_SOURCE_DIR}/tools/servdb/verify.cc)
servdb_add_defaults(servdb_cli_testpaths "${servdb_cli_defaults}/services"
  "${servdb_cli_defaults}/db/services.cdb")
target_link_libraries(servdb_cmd_testpaths PRIVATE servdb_cli_testpaths
  servdb_compile servdb_cli)
target_compile_definitions(servdb_cmd_testpaths PRIVATE
  SERVDB_SERVICES_PATH="${servdb_cli_defaults}/services"
  SERVDB_DATABASE_PATH="${servdb_cli_defaults}/db/services.cdb"
  SERVDB_VERSION="${PROJECT_VERSION}")

servdb_add_test(cli_test
  DEFINITIONS SERVDB_VERSION_STRING="${PROJECT_VERSION}"
    SERVDB_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SERVDB_TESTPATHS_DATABASE="${servdb_cli_defaults}/db/services.cdb"
  TARGET_FILES SERVDB_BINARY servdb_cmd
    SERVDB_TESTPATHS_BINARY servdb_cmd_testpaths)
# The one test of the suite at the default locations of servdb_cmd_testpaths
# shares them with json_output (tests/json.cmake).
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/cli_defaults_lock.cmake
  "set_tests_properties(Cli.BuildMakesTheDefaultFoldersReadable PROPERTIES "
  "RESOURCE_LOCK servdb_cli_defaults)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${CMAKE_CURRENT_BINARY_DIR}/cli_defaults_lock.cmake)
