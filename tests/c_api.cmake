add_executable(c_api_test ${CMAKE_CURRENT_SOURCE_DIR}/c_api_test.c)
set_target_properties(c_api_test PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
target_link_libraries(c_api_test PRIVATE servdb::servdb)
add_test(NAME c_api_test COMMAND c_api_test
  ${CMAKE_CURRENT_SOURCE_DIR}/data/services.fixture)
