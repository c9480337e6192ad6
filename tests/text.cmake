add_executable(text_test ${CMAKE_CURRENT_SOURCE_DIR}/text_test.cc)
target_include_directories(text_test PRIVATE
  ${PROJECT_SOURCE_DIR}/lib/libc/net ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(text_test PRIVATE servdb_internal GTest::gtest_main)
gtest_discover_tests(text_test)
