# `servdb build` killed at random moments (the interposer is writefail's).
servdb_add_test(crash_test TARGET_FILES
  SERVDB_BINARY servdb_cmd SERVDB_INJECT_LIB servdb_writefail_inject)
