# Both forms through the real primitives: the state calls, odd files and
# lines, boundary lengths, and what a scan that fails leaves in the state.
add_executable(forms_test ${CMAKE_CURRENT_SOURCE_DIR}/forms_test.cc)
target_include_directories(forms_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(forms_test PRIVATE servdb_compile GTest::gtest_main)
gtest_discover_tests(forms_test)
