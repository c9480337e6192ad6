add_executable(services_test ${CMAKE_CURRENT_SOURCE_DIR}/services_test.cc)
target_include_directories(services_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(services_test PRIVATE
  SERVDB_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data")
target_link_libraries(services_test PRIVATE servdb_compile GTest::gtest_main)
gtest_discover_tests(services_test)
