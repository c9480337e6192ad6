# The module's own copy (tests/nss.cmake) through real clients, in states
# of its files that a running system meets: a long-running Python program
# with no services file while the database is rebuilt and removed; a port
# with a leading zero beside the system's files lookup.
if(NOT TARGET nss_servdb OR SERVDB_SANITIZE)
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  message(STATUS "Left out: nss_leading_zero and nss_longrun_python, as the "
    "host's getent and Python cannot load a module built for "
    "${CMAKE_SYSTEM_PROCESSOR}")
  return()
endif()
set(servdb_nss_states bash ${CMAKE_CURRENT_SOURCE_DIR}/nss_states.sh)
add_test(NAME nss_leading_zero COMMAND ${servdb_nss_states} leading-zero
  $<TARGET_FILE:servdb_cmd> ${servdb_nss_dir})
set(servdb_nss_state_tests nss_leading_zero)
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME nss_longrun_python COMMAND ${servdb_nss_states} longrun
    $<TARGET_FILE:servdb_cmd> ${servdb_nss_dir} ${Python3_EXECUTABLE}
    ${CMAKE_CURRENT_SOURCE_DIR}/nss_longrun.py)
  list(APPEND servdb_nss_state_tests nss_longrun_python)
endif()
set_tests_properties(${servdb_nss_state_tests} PROPERTIES SKIP_RETURN_CODE 77
  TIMEOUT 300 RESOURCE_LOCK servdb_nss_own)
