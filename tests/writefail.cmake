# Write failures during a build: an interposer preloaded into the command
# fails chosen calls; the file size limit and a small tmpfs fail for real.
add_library(servdb_writefail_inject MODULE
  ${CMAKE_CURRENT_SOURCE_DIR}/writefail_inject.c)
target_link_libraries(servdb_writefail_inject PRIVATE ${CMAKE_DL_LIBS})
add_executable(writefail_test ${CMAKE_CURRENT_SOURCE_DIR}/writefail_test.cc)
target_include_directories(writefail_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(writefail_test PRIVATE
  SERVDB_BINARY="$<TARGET_FILE:servdb_cmd>"
  SERVDB_INJECT_LIB="$<TARGET_FILE:servdb_writefail_inject>")
target_link_libraries(writefail_test PRIVATE GTest::gtest_main)
add_dependencies(writefail_test servdb_cmd servdb_writefail_inject)
gtest_discover_tests(writefail_test)
