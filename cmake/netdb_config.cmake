# The installed <servdb/netdb.h>: include/netdb.h configured for the system
# it is installed beside. Each check compiles the headers as they will be
# installed, after the system's <netdb.h> with all its declarations
# (_GNU_SOURCE):
#  - SERVDB_SYSTEM_NETDB when servdb can use the system's struct servent
#    (the header proves its layout at compile time);
#  - SERVDB_UNPREFIXED_<name> 0 for each public name that the system
#    declares with another signature, or that its C library defines (a
#    call of that name links), 1 for the others. The names are the
#    SERVDB_PUBLIC_NAME lines of lib/libc/net/servdb_names.def, the list of
#    the exported names (the names_declared test checks that
#    include/netdb.h tests the same set with SERVDB_UNPREFIXED(name)).
# Sets servdb_installed_headers to the three headers to install. The same
# choice decides which public names the installed libraries define (only
# those declared; lib/libc/net/servdb_alias.h):
#  - servdb_alias_definitions, the SERVDB_UNPREFIXED_<name>=0|1 definitions
#    for the installed libraries' objects;
#  - servdb_version_script, for the shared library: cmake/servdb.map with
#    every name of the list but the public names that are not defined.
# Included before lib/, once.
include_guard(GLOBAL)
include(CheckCSourceCompiles)
include(CMakePushCheckState)

set(servdb_hdr_dir ${PROJECT_BINARY_DIR}/installed-include)
file(READ ${PROJECT_SOURCE_DIR}/include/netdb.h servdb_netdb_src)
set(servdb_config_marker "/* servdb: configured at install */")
string(FIND "${servdb_netdb_src}" "${servdb_config_marker}" servdb_at)
if(servdb_at EQUAL -1)
  message(FATAL_ERROR "include/netdb.h: no line '${servdb_config_marker}'")
endif()

# The list: servdb_names, the public calls, and servdb_exported_names, the
# names exported as spelled.
set(servdb_names_src ${PROJECT_SOURCE_DIR}/lib/libc/net/servdb_names.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${servdb_names_src})
file(STRINGS ${servdb_names_src} servdb_lines)
set(servdb_names)
set(servdb_exported_names)
foreach(line IN LISTS servdb_lines)
  if(line MATCHES "^SERVDB_PUBLIC_NAME\\(([a-z][a-z0-9_]*)\\)$")
    list(APPEND servdb_names ${CMAKE_MATCH_1})
  elseif(line MATCHES "^SERVDB_EXPORTED_NAME\\(([a-z_][a-z0-9_]*)\\)$")
    list(APPEND servdb_exported_names ${CMAKE_MATCH_1})
  elseif(NOT line MATCHES "^(//.*)?$")
    message(FATAL_ERROR "${servdb_names_src}: not a name: '${line}'")
  endif()
endforeach()
if(NOT servdb_names)
  message(FATAL_ERROR "${servdb_names_src}: no SERVDB_PUBLIC_NAME")
endif()

configure_file(${PROJECT_SOURCE_DIR}/include/cdbr.h
  ${servdb_hdr_dir}/servdb/cdbr.h COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/include/servent.h
  ${servdb_hdr_dir}/servdb/servent.h COPYONLY)

# servdb_write_netdb(<config text>) writes servdb/netdb.h with the block.
function(servdb_write_netdb config)
  string(REPLACE "${servdb_config_marker}" "${config}" text
    "${servdb_netdb_src}")
  file(CONFIGURE OUTPUT ${servdb_hdr_dir}/servdb/netdb.h CONTENT "${text}"
    @ONLY)
endfunction()

# servdb_netdb_compiles(<result> <system netdb> <names declared>)
function(servdb_netdb_compiles result system names)
  set(config "")
  if(system)
    string(APPEND config "#define SERVDB_SYSTEM_NETDB 1\n")
  endif()
  string(APPEND config
    "#define SERVDB_UNPREFIXED(name) SERVDB_UNPREFIXED_##name\n")
  foreach(n IN LISTS servdb_names)
    if(n IN_LIST names)
      string(APPEND config "#define SERVDB_UNPREFIXED_${n} 1\n")
    else()
      string(APPEND config "#define SERVDB_UNPREFIXED_${n} 0\n")
    endif()
  endforeach()
  servdb_write_netdb("${config}")
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_INCLUDES ${servdb_hdr_dir})
  set(CMAKE_REQUIRED_QUIET ON)
  # Checked again at each configure: the header may have changed.
  unset(${result} CACHE)
  unset(${result})
  check_c_source_compiles("
#define _GNU_SOURCE 1
#include <netdb.h>
#include <servdb/netdb.h>
int main(void) { return 0; }" ${result})
  cmake_pop_check_state()
  set(${result} ${${result}} PARENT_SCOPE)
endfunction()

# servdb_libc_defines(<result> <name>): a call of <name> links with the C
# library alone.
function(servdb_libc_defines result name)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_QUIET ON)
  unset(${result} CACHE)
  unset(${result})
  check_c_source_compiles("
char ${name}(void);
int main(void) { return ${name}(); }" ${result})
  cmake_pop_check_state()
  set(${result} ${${result}} PARENT_SCOPE)
endfunction()

servdb_netdb_compiles(servdb_system_netdb ON "")
set(servdb_netdb_config "/* Configured for this system at install. */\n")
if(servdb_system_netdb)
  string(APPEND servdb_netdb_config "#define SERVDB_SYSTEM_NETDB 1\n")
  set(servdb_system ON)
else()
  message(WARNING "the system's <netdb.h> is missing or its struct servent "
    "is not servdb's: the installed <servdb/netdb.h> defines its own and "
    "cannot be included with it")
  set(servdb_system OFF)
endif()
string(APPEND servdb_netdb_config
  "#define SERVDB_UNPREFIXED(name) SERVDB_UNPREFIXED_##name\n")
set(servdb_underscored_only)
set(servdb_alias_definitions)
foreach(n IN LISTS servdb_names)
  if(servdb_system)
    servdb_netdb_compiles(servdb_unprefixed_${n} ON "${n}")
  else()
    set(servdb_unprefixed_${n} ON)
  endif()
  if(servdb_unprefixed_${n})
    servdb_libc_defines(servdb_libc_${n} ${n})
    if(servdb_libc_${n})
      set(servdb_unprefixed_${n} OFF)
    endif()
  endif()
  if(servdb_unprefixed_${n})
    string(APPEND servdb_netdb_config "#define SERVDB_UNPREFIXED_${n} 1\n")
    list(APPEND servdb_alias_definitions SERVDB_UNPREFIXED_${n}=1)
  else()
    string(APPEND servdb_netdb_config
      "/* The system has its own ${n}: call _${n}. */\n"
      "#define SERVDB_UNPREFIXED_${n} 0\n")
    list(APPEND servdb_underscored_only ${n})
    list(APPEND servdb_alias_definitions SERVDB_UNPREFIXED_${n}=0)
  endif()
endforeach()
servdb_write_netdb("${servdb_netdb_config}")

# The version script of the names the shared library defines: each public
# call's underscored name, its public name where it is defined, and the
# names exported as spelled.
set(servdb_map_names)
foreach(n IN LISTS servdb_names)
  if(n IN_LIST servdb_underscored_only)
    string(APPEND servdb_map_names "    _${n};\n")
  else()
    string(APPEND servdb_map_names "    _${n}; ${n};\n")
  endif()
endforeach()
foreach(n IN LISTS servdb_exported_names)
  string(APPEND servdb_map_names "    ${n};\n")
endforeach()
set(servdb_version_script ${PROJECT_BINARY_DIR}/servdb.map)
configure_file(${PROJECT_SOURCE_DIR}/cmake/servdb.map
  ${servdb_version_script} @ONLY)

if(servdb_underscored_only)
  list(JOIN servdb_underscored_only ", " servdb_msg)
  message(STATUS "servdb/netdb.h: declared under the underscored names "
    "only: ${servdb_msg}")
endif()
set(servdb_installed_headers ${servdb_hdr_dir}/servdb/netdb.h
  ${servdb_hdr_dir}/servdb/servent.h ${servdb_hdr_dir}/servdb/cdbr.h)
unset(servdb_netdb_src)
unset(servdb_lines)
unset(servdb_map_names)
