# servdb beside the system's own calls. clash_system: a program of the
# system's C library alone (its <netdb.h>, its six-argument
# getservbyname_r, getservbyport_r and getservent_r) linked with the
# installed libraries, static and shared, also built with -O3 -flto; it must
# answer as getent does (clash_test.sh). c_api_test, which calls servdb's
# names, with -O3 -flto too.
include(CheckCSourceCompiles)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_FLAGS "-O3 -flto")
set(CMAKE_REQUIRED_LINK_OPTIONS -flto)
set(CMAKE_REQUIRED_QUIET ON)
check_c_source_compiles("int main(void) { return 0; }" servdb_c_flto)
cmake_pop_check_state()

foreach(kind static shared)
  if(NOT TARGET servdb_${kind})
    continue()
  endif()
  foreach(lto "" _lto)
    if(lto AND NOT servdb_c_flto)
      continue()
    endif()
    set(t clash_system_${kind}${lto})
    add_executable(${t} ${CMAKE_CURRENT_SOURCE_DIR}/clash_system.c)
    # The library's file alone, as -lservdb gives it: no servdb header. The
    # shared one is loaded though nothing of it is called.
    target_link_options(${t} PRIVATE -Wl,--no-as-needed)
    target_link_libraries(${t} PRIVATE $<TARGET_FILE:servdb_${kind}>)
    add_dependencies(${t} servdb_${kind})
    add_test(NAME ${t} COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/clash_test.sh
      $<TARGET_FILE:${t}> ${kind})
    set_tests_properties(${t} PROPERTIES SKIP_RETURN_CODE 77)
    if(lto)
      target_compile_options(${t} PRIVATE -O3 -flto)
      target_link_options(${t} PRIVATE -flto)
      set(c c_api_test_${kind}_lto)
      add_executable(${c} ${CMAKE_CURRENT_SOURCE_DIR}/c_api_test.c)
      set_target_properties(${c} PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
      target_compile_options(${c} PRIVATE -O3 -flto)
      target_link_options(${c} PRIVATE -flto)
      target_link_libraries(${c} PRIVATE servdb_${kind})
      add_test(NAME ${c} COMMAND ${c}
        ${CMAKE_CURRENT_SOURCE_DIR}/data/services.fixture)
    endif()
  endforeach()
endforeach()
