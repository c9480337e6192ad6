# The module under failures, through the system's calls with "servdb
# [NOTFOUND=return] files" (nss_fault_client.c): it replaces malloc, read
# and pread, so a sanitizer's runtime cannot be under it. It writes the own
# copy's files (tests/nss.cmake).
if(NOT TARGET nss_servdb_own OR SERVDB_SANITIZE)
  return()
endif()
# Under an emulator the test's LD_LIBRARY_PATH gives way to the emulator's
# own (cmake/toolchains/debian-cross.cmake), and the module is not found.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  message(STATUS "Left out: nss_fault_client, whose module the emulator's "
    "LD_LIBRARY_PATH hides")
  return()
endif()
add_executable(nss_fault_client ${CMAKE_CURRENT_SOURCE_DIR}/nss_fault_client.c)
target_link_libraries(nss_fault_client PRIVATE ${CMAKE_DL_LIBS})
# The module's calls of read and pread reach the program's own.
set_target_properties(nss_fault_client PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(nss_fault_client nss_servdb_own servdb_cmd)
add_test(NAME nss_fault_client COMMAND nss_fault_client
  $<TARGET_FILE:servdb_cmd> ${servdb_nss_dir}/own)
set_tests_properties(nss_fault_client PROPERTIES SKIP_RETURN_CODE 77
  TIMEOUT 300 RESOURCE_LOCK servdb_nss_own
  ENVIRONMENT LD_LIBRARY_PATH=${servdb_nss_dir}/own)
