# The bound on a database key at its edges, through check, build and lookup.
servdb_add_test(name_bounds_test TARGET_FILES SERVDB_BINARY servdb_cmd)
