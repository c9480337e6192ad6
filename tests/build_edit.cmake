# An edit of the source during a build, made by an interposer preloaded
# into the command.
add_library(servdb_buildedit_inject MODULE
  ${CMAKE_CURRENT_SOURCE_DIR}/buildedit_inject.c)
servdb_add_test(build_edit_test TARGET_FILES
  SERVDB_BINARY servdb_cmd SERVDB_EDIT_LIB servdb_buildedit_inject)
