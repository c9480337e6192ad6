add_executable(cli_test ${CMAKE_CURRENT_SOURCE_DIR}/cli_test.cc)
target_include_directories(cli_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(cli_test PRIVATE
  SERVDB_BINARY="$<TARGET_FILE:servdb_cmd>"
  SERVDB_VERSION_STRING="${PROJECT_VERSION}"
  SERVDB_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(cli_test PRIVATE GTest::gtest_main)
add_dependencies(cli_test servdb_cmd)
gtest_discover_tests(cli_test)

# The command with its default locations in the build tree, for what it
# does there (the database's folder).
set(servdb_cli_defaults ${CMAKE_CURRENT_BINARY_DIR}/cli-defaults)
add_executable(servdb_cmd_testpaths ${PROJECT_SOURCE_DIR}/tools/servdb/main.cc
  ${PROJECT_SOURCE_DIR}/tools/servdb/status.cc)
target_link_libraries(servdb_cmd_testpaths PRIVATE servdb_compile servdb_cli)
target_compile_definitions(servdb_cmd_testpaths PRIVATE
  SERVDB_SERVICES_PATH="${servdb_cli_defaults}/services"
  SERVDB_DATABASE_PATH="${servdb_cli_defaults}/db/services.cdb"
  SERVDB_VERSION="${PROJECT_VERSION}")
target_compile_definitions(cli_test PRIVATE
  SERVDB_TESTPATHS_BINARY="$<TARGET_FILE:servdb_cmd_testpaths>"
  SERVDB_TESTPATHS_DATABASE="${servdb_cli_defaults}/db/services.cdb")
add_dependencies(cli_test servdb_cmd_testpaths)
