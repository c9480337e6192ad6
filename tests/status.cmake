# servdb status, through every state: in a folder of its own, and at the
# default locations of servdb_testpaths (tests/defaults.cmake), where a
# fresh state of that library must answer from the form status names.
# It shares the fixed paths with defaults_test. A lookup that waits (a FIFO in
# the database's place) fails, not hangs. Python's json module reads what
# status --json says, where Python is at hand.
find_package(Python3 COMPONENTS Interpreter)
set(servdb_status_python)
if(Python3_Interpreter_FOUND)
  set(servdb_status_python SERVDB_PYTHON="${Python3_EXECUTABLE}")
endif()
servdb_add_test(status_test
  LIBRARIES servdb_compile DEFAULTS servdb_testpaths
  DEFINITIONS
    SERVDB_TEST_SERVICES="${CMAKE_CURRENT_BINARY_DIR}/defaults/services"
    SERVDB_TEST_DATABASE="${CMAKE_CURRENT_BINARY_DIR}/defaults/db/services.cdb"
    ${servdb_status_python}
  TARGET_FILES SERVDB_BINARY servdb_cmd
  PROPERTIES RESOURCE_LOCK servdb_defaults TIMEOUT 120)
