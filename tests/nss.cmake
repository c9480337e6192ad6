# The name-service module, through the system's own clients. Two copies of
# the module, each in its own folder as libnss_servdb.so.2, found through
# LD_LIBRARY_PATH:
#   nss/system: the machine's /etc/services, a database in the build tree;
#   nss/own: both the services file and the database in the build tree.
if(NOT TARGET nss_servdb)
  return()
endif()
set(servdb_nss_dir ${CMAKE_CURRENT_BINARY_DIR}/nss)
servdb_add_defaults(servdb_nss_system_primitives
  "/etc/services" "${servdb_nss_dir}/system/services.cdb" COMPILED_ONLY)
servdb_add_nss_module(nss_servdb_system servdb_nss_system_primitives
  ${servdb_nss_dir}/system)
servdb_add_defaults(servdb_nss_own_primitives
  "${servdb_nss_dir}/own/services" "${servdb_nss_dir}/own/services.cdb"
  COMPILED_ONLY)
servdb_add_nss_module(nss_servdb_own servdb_nss_own_primitives
  ${servdb_nss_dir}/own)

# The entry points called directly, in the own copy, whose files are fixed
# paths: one user at a time.
servdb_add_test(nss_module_test LIBRARIES servdb_compile ${CMAKE_DL_LIBS}
  DEFINITIONS SERVDB_NSS_OWN="${servdb_nss_dir}/own"
    SERVDB_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data"
  DEPENDS nss_servdb_own
  PROPERTIES RESOURCE_LOCK servdb_nss_own)

# The module binds every call into the C library when it is loaded: none of
# those of the text reader or of the openers, which its states never reach.
# It fails where nm cannot list the module's calls, pread among them.
add_test(NAME nss_module_binds_no_text_call
  COMMAND bash -c "set -e; calls=$('${CMAKE_NM}' -D --undefined-only \"$0\")
    grep -qE ' pread(64)?(@|$)' <<< \"$calls\" ||
      { echo \"$0: nm lists no pread among its calls\" >&2; exit 1; }
    ! grep -E ' (fdopen|fmemopen|fclose|fileno|lseek|lseek64|strdup)(@|$)' \\
      <<< \"$calls\""
    $<TARGET_FILE:nss_servdb_own>)

# Real clients: getent, a C program on the system's calls, Python's socket
# module. The module is found through LD_LIBRARY_PATH. A sanitized module
# loads only into a program built with the same runtime, so getent and
# Python run in unsanitized builds alone.
add_executable(nss_client ${CMAKE_CURRENT_SOURCE_DIR}/nss_client.c)
find_package(Threads REQUIRED)
target_link_libraries(nss_client PRIVATE Threads::Threads)
set(servdb_nss_run bash ${CMAKE_CURRENT_SOURCE_DIR}/nss_clients.sh)
set(servdb_nss_args $<TARGET_FILE:servdb_cmd> ${servdb_nss_dir})
add_test(NAME nss_c_client
  COMMAND ${servdb_nss_run} c ${servdb_nss_args} $<TARGET_FILE:nss_client>)
set(servdb_nss_tests nss_c_client)
if(CMAKE_CROSSCOMPILING)
  message(STATUS "Left out: nss_getent and nss_python, as the host's getent "
    "and Python cannot load a module built for ${CMAKE_SYSTEM_PROCESSOR}")
elseif(NOT SERVDB_SANITIZE)
  add_test(NAME nss_getent COMMAND ${servdb_nss_run} getent ${servdb_nss_args})
  list(APPEND servdb_nss_tests nss_getent)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME nss_python COMMAND ${servdb_nss_run} python
      ${servdb_nss_args} ${Python3_EXECUTABLE}
      ${CMAKE_CURRENT_SOURCE_DIR}/nss_client.py)
    list(APPEND servdb_nss_tests nss_python)
  endif()
endif()
math(EXPR servdb_nss_timeout "900 * ${SERVDB_TEST_TIME_SCALE}")
set_tests_properties(${servdb_nss_tests} PROPERTIES SKIP_RETURN_CODE 77
  TIMEOUT ${servdb_nss_timeout}
  ENVIRONMENT SERVDB_TEST_TIME_SCALE=${SERVDB_TEST_TIME_SCALE}
  RESOURCE_LOCK "servdb_nss_own;servdb_nss_system")
