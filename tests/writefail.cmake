# Write failures during a build: an interposer preloaded into the command
# fails chosen calls; the file size limit and a small tmpfs fail for real.
add_library(servdb_writefail_inject MODULE
  ${CMAKE_CURRENT_SOURCE_DIR}/writefail_inject.c)
target_link_libraries(servdb_writefail_inject PRIVATE ${CMAKE_DL_LIBS})
servdb_add_test(writefail_test TARGET_FILES
  SERVDB_BINARY servdb_cmd SERVDB_INJECT_LIB servdb_writefail_inject)
