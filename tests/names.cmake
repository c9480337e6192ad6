# The list of exported names (lib/libc/net/servdb_names.def) against the
# public headers and, when it is built, the shared library's exports
# (names_test.sh).
set(servdb_names_list ${PROJECT_SOURCE_DIR}/lib/libc/net/servdb_names.def)
add_test(NAME names_declared COMMAND bash
  ${CMAKE_CURRENT_SOURCE_DIR}/names_test.sh headers ${servdb_names_list}
  ${PROJECT_SOURCE_DIR}/include)
if(TARGET servdb_shared)
  add_test(NAME names_exported COMMAND bash
    ${CMAKE_CURRENT_SOURCE_DIR}/names_test.sh exports ${servdb_names_list}
    $<TARGET_FILE:servdb_shared> ${servdb_hdr_dir}/servdb/netdb.h)
  set_tests_properties(names_exported PROPERTIES
    ENVIRONMENT "NM=${CMAKE_NM}")
endif()
