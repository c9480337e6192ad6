# The command's copy of standard input (lookup -d -, dump -d -): signals
# while it is made, and its failures, injected by the interposer of
# tests/writefail.cmake.
servdb_add_test(stdin_copy_test TARGET_FILES SERVDB_BINARY servdb_cmd
  SERVDB_INJECT_LIB servdb_writefail_inject)
