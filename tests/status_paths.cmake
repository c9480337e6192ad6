# servdb status with its output on a full device, and a SOURCE under a
# regular file.
servdb_add_test(status_paths_test TARGET_FILES SERVDB_BINARY servdb_cmd)
