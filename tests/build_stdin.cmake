# `servdb build -` through a pipe and a redirected file, judged by status
# and by a fresh state at the default locations of servdb_testpaths
# (tests/defaults.cmake), whose fixed paths it shares.
servdb_add_test(build_stdin_test
  LIBRARIES servdb_compile DEFAULTS servdb_testpaths
  DEFINITIONS
    SERVDB_TEST_SERVICES="${CMAKE_CURRENT_BINARY_DIR}/defaults/services"
    SERVDB_TEST_DATABASE="${CMAKE_CURRENT_BINARY_DIR}/defaults/db/services.cdb"
  TARGET_FILES SERVDB_BINARY servdb_cmd
  PROPERTIES RESOURCE_LOCK servdb_defaults)
