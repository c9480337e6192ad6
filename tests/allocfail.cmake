# Memory that runs out at each allocation of the command in turn: an
# interposer preloaded into it fails the chosen malloc, calloc or realloc.
add_library(servdb_allocfail_inject MODULE
  ${CMAKE_CURRENT_SOURCE_DIR}/allocfail_inject.c)
add_executable(allocfail_test ${CMAKE_CURRENT_SOURCE_DIR}/allocfail_test.cc)
target_include_directories(allocfail_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(allocfail_test PRIVATE
  SERVDB_BINARY="$<TARGET_FILE:servdb_cmd>"
  SERVDB_ALLOCFAIL_LIB="$<TARGET_FILE:servdb_allocfail_inject>")
target_link_libraries(allocfail_test PRIVATE GTest::gtest_main)
add_dependencies(allocfail_test servdb_cmd servdb_allocfail_inject)
gtest_discover_tests(allocfail_test)
