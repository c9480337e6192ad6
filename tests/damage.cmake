# Damage to a compiled database, bit by bit, through the library and the
# command; a database copied over in place under a running reader. The
# suite's library has default locations of its own in the build tree, for
# the first lookups of new processes there; only one test uses them.
set(servdb_damage_defaults ${CMAKE_CURRENT_BINARY_DIR}/damage-defaults)
servdb_add_defaults(servdb_damagepaths
  "${servdb_damage_defaults}/services" "${servdb_damage_defaults}/services.cdb")

servdb_add_test(damage_test LIBRARIES servdb_compile DEFAULTS servdb_damagepaths
  DEFINITIONS SERVDB_DAMAGE_SERVICES="${servdb_damage_defaults}/services"
    SERVDB_DAMAGE_DATABASE="${servdb_damage_defaults}/services.cdb"
  TARGET_FILES SERVDB_BINARY servdb_cmd
  PROPERTIES TIMEOUT 300)
