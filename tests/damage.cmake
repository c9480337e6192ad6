# Damage to a compiled database, bit by bit, through the library and the
# command; a database copied over in place under a running reader.
servdb_add_test(damage_test LIBRARIES servdb_compile
  TARGET_FILES SERVDB_BINARY servdb_cmd
  PROPERTIES TIMEOUT 300)
