# The bash completion of the command, run by bash.
add_test(NAME bash_completion
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/completion_test.sh
    $<TARGET_FILE:servdb_cmd> ${PROJECT_SOURCE_DIR}/tools/servdb/completion.bash)
math(EXPR servdb_completion_timeout "60 * ${SERVDB_TEST_TIME_SCALE}")
set_tests_properties(bash_completion PROPERTIES
  TIMEOUT ${servdb_completion_timeout})
