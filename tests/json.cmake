# servdb --json, read by Python's json module. It also uses the default
# locations of servdb_cmd_testpaths (tests/cli.cmake): one user at a time.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "Left out: json_output, which needs Python 3")
  return()
endif()
add_test(NAME json_output
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/json_test.py
    $<TARGET_FILE:servdb_cmd> $<TARGET_FILE:servdb_cmd_testpaths>
    ${servdb_cli_defaults}/db/services.cdb ${servdb_cli_defaults}/services)
math(EXPR servdb_json_timeout "60 * ${SERVDB_TEST_TIME_SCALE}")
set_tests_properties(json_output PROPERTIES
  RESOURCE_LOCK servdb_cli_defaults TIMEOUT ${servdb_json_timeout})
