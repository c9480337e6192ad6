# Damage to a compiled database, bit by bit, through the library and the
# command; a database copied over in place under a running reader. The
# suite's library has default locations of its own in the build tree, for
# the first lookups of new processes there; only one test uses them.
set(servdb_damage_defaults ${CMAKE_CURRENT_BINARY_DIR}/damage-defaults)
servdb_add_primitives(servdb_damage_primitives
  "${servdb_damage_defaults}/services" "${servdb_damage_defaults}/services.cdb")
add_library(servdb_damagepaths STATIC)
target_link_libraries(servdb_damagepaths PRIVATE
  servdb_lookup servdb_damage_primitives servdb_cdb)
target_include_directories(servdb_damagepaths PUBLIC
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/lib/libc/net)

# servdb_damagepaths first, so that its primitives are the ones linked.
servdb_add_test(damage_test LIBRARIES servdb_damagepaths servdb_compile
  DEFINITIONS SERVDB_DAMAGE_SERVICES="${servdb_damage_defaults}/services"
    SERVDB_DAMAGE_DATABASE="${servdb_damage_defaults}/services.cdb"
  TARGET_FILES SERVDB_BINARY servdb_cmd
  PROPERTIES TIMEOUT 300)
