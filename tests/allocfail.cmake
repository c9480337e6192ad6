# Memory that runs out at each allocation of the command in turn: an
# interposer preloaded into it fails the chosen malloc, calloc or realloc.
add_library(servdb_allocfail_inject MODULE
  ${CMAKE_CURRENT_SOURCE_DIR}/allocfail_inject.c)
servdb_add_test(allocfail_test TARGET_FILES
  SERVDB_BINARY servdb_cmd SERVDB_ALLOCFAIL_LIB servdb_allocfail_inject)
