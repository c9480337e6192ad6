# Lookups make no heap allocation once the state's buffers have grown,
# checked with a counting allocator (the test replaces malloc).
add_executable(alloc_test ${CMAKE_CURRENT_SOURCE_DIR}/alloc_test.cc)
target_include_directories(alloc_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(alloc_test PRIVATE servdb_compile GTest::gtest_main)
gtest_discover_tests(alloc_test)
