# Malformed services lines and damaged databases, as tables: what the
# command says and what lookups give.
servdb_add_test(badinput_test LIBRARIES servdb_internal
  INCLUDES ${PROJECT_SOURCE_DIR}/lib/libc/cdb
  TARGET_FILES SERVDB_BINARY servdb_cmd)
