# The checked blocks of a compiled database: damage of every kind found and
# never answered, versions mixed by an overwrite in place, a descriptor
# closed under the reader, memory that grows with the blocks touched. The
# command's check is compiled in.
servdb_add_test(blocks_test LIBRARIES servdb_compile
  SOURCES ${PROJECT_SOURCE_DIR}/tools/servdb/verify.cc
    ${PROJECT_SOURCE_DIR}/tools/servdb/escape.cc
  PROPERTIES TIMEOUT 120)
# The memory test builds a database of a million entries: labelled slow,
# once ctest has listed the suite's tests.
math(EXPR servdb_blocks_slow_timeout "120 * ${SERVDB_TEST_TIME_SCALE}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/blocks_slow.cmake
  "set_tests_properties(Blocks.MemoryGrowsWithTheBlocksTouched PROPERTIES "
  "LABELS slow TIMEOUT ${servdb_blocks_slow_timeout})\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${CMAKE_CURRENT_BINARY_DIR}/blocks_slow.cmake)
