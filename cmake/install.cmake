# Install rules: the library, the public headers under include/servdb/, a
# CMake package (servdb::servdb), servdb.pc, the command, the manual pages
# and the database folder. Included from the top CMakeLists.txt.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The libraries need the C library alone: `cc prog.c -lservdb` links them.
# Installed in the prefix /usr, the .pc file gives no -I or -L for the
# folders that the compiler searches by itself. (Elsewhere it keeps them:
# it finds its prefix from its own place, see below.)
set(servdb_pc_cflags "-I\${includedir}")
set(servdb_pc_libs "-L\${libdir} -lservdb")
cmake_path(SET servdb_prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
if(servdb_prefix MATCHES "^/usr/?$")
  foreach(kind INCLUDE LINK)
    if(kind STREQUAL "INCLUDE")
      cmake_path(SET mine NORMALIZE "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
    else()
      cmake_path(SET mine NORMALIZE "${CMAKE_INSTALL_FULL_LIBDIR}")
    endif()
    foreach(dir IN LISTS CMAKE_C_IMPLICIT_${kind}_DIRECTORIES)
      cmake_path(SET dir NORMALIZE "${dir}")
      if(dir STREQUAL mine AND kind STREQUAL "INCLUDE")
        set(servdb_pc_cflags "")
      elseif(dir STREQUAL mine)
        set(servdb_pc_libs "-lservdb")
      endif()
    endforeach()
  endforeach()
endif()
set(servdb_installed_targets)
if(SERVDB_STATIC)
  set_target_properties(servdb_static PROPERTIES EXPORT_NAME servdb_static)
  list(APPEND servdb_installed_targets servdb_static)
endif()
if(SERVDB_SHARED)
  set_target_properties(servdb_shared PROPERTIES EXPORT_NAME servdb_shared)
  list(APPEND servdb_installed_targets servdb_shared)
endif()

install(TARGETS ${servdb_installed_targets} EXPORT servdbTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The public headers of include/, the three side by side: netdb.h includes
# servent.h, cdbr.h stands alone. netdb.h is
# configured for the system's <netdb.h> (cmake/netdb_config.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/netdb_config.cmake)
install(FILES ${servdb_installed_headers}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/servdb)

set(servdb_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/servdb)
install(EXPORT servdbTargets NAMESPACE servdb:: DESTINATION ${servdb_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/servdbConfig.cmake.in
  ${PROJECT_BINARY_DIR}/servdbConfig.cmake
  INSTALL_DESTINATION ${servdb_cmake_dir})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/servdbConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/servdbConfig.cmake
  ${PROJECT_BINARY_DIR}/servdbConfigVersion.cmake
  DESTINATION ${servdb_cmake_dir})

# The .pc file finds the prefix from its own place, so that an install with
# `cmake --install --prefix` elsewhere still points at itself; in /usr it
# names /usr.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR servdb_prefix MATCHES "^/usr/?$")
  set(servdb_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH servdb_pc_up
    "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" /prefix)
  string(REGEX REPLACE "/$" "" servdb_pc_up "${servdb_pc_up}")
  set(servdb_pc_prefix "\${pcfiledir}/${servdb_pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(servdb_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(servdb_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/servdb.pc.in
  ${PROJECT_BINARY_DIR}/servdb.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/servdb.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET servdb_cmd)
  install(TARGETS servdb_cmd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Where bash-completion looks for the completion of a command it meets
  # (share/bash-completion/completions under each of XDG_DATA_DIRS).
  install(FILES ${PROJECT_SOURCE_DIR}/tools/servdb/completion.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME servdb)
endif()

# The manual pages, as configured: they name the default locations of this
# build. The library's pages go in section 3servdb (getservbyname_r.3servdb,
# read with `man 3servdb getservbyname_r`), so that they never take the
# place of the C library's pages of the same names in section 3; references
# to them follow. The other calls' pages are links to the page that
# describes them all.
set(servdb_man_links setservent_r servent_open getservent_r endservent_r)
file(GLOB servdb_man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[0-9])
set(servdb_man3_names ${servdb_man_links})
foreach(page IN LISTS servdb_man_pages)
  if(page MATCHES "/([^/]+)\\.3$")
    list(APPEND servdb_man3_names ${CMAKE_MATCH_1})
  endif()
endforeach()
# A path as roff text.
function(servdb_roff_path out path)
  string(REPLACE "\\" "\\e" path "${path}")
  string(REPLACE "-" "\\-" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
# Names as roff text, one a line: "a", "a and b", "a, b and c", bold,
# then PUNCT (for example ",").
function(servdb_roff_names out punct)
  set(names ${ARGN})
  list(LENGTH names count)
  math(EXPR before_last "${count} - 1")
  set(text "")
  set(i 0)
  foreach(n IN LISTS names)
    math(EXPR i "${i} + 1")
    if(i EQUAL count AND punct)
      string(APPEND text ".BR ${n} ${punct}\n")
    elseif(i EQUAL count)
      string(APPEND text ".B ${n}\n")
    elseif(i EQUAL before_last)
      string(APPEND text ".B ${n}\nand\n")
    else()
      string(APPEND text ".BR ${n} ,\n")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
# The SYNOPSIS of a page in section 3 as the installed <servdb/netdb.h>
# declares it on this system (cmake/netdb_config.cmake): a call that the
# system's <netdb.h> declares with other parameters shows its underscored
# name, and the paragraph after the synopsis says which those are.
function(servdb_man_synopsis var)
  set(text "${${var}}")
  string(FIND "${text}" "\n.SH SYNOPSIS\n" from)
  string(FIND "${text}" "\n.SH DESCRIPTION\n" to)
  if(from EQUAL -1 OR to EQUAL -1)
    return()
  endif()
  math(EXPR length "${to} - ${from}")
  string(SUBSTRING "${text}" ${from} ${length} synopsis)
  string(FIND "${synopsis}" "\n.fi\n" fi)
  string(SUBSTRING "${synopsis}" 0 ${fi} decls)
  string(REGEX MATCHALL "[ *][a-z_]+\\(" calls "${decls}")
  list(TRANSFORM calls REPLACE "^[ *]([a-z_]+)\\($" "\\1")
  set(only "")
  set(both "")
  foreach(n IN LISTS calls)
    if(n IN_LIST servdb_underscored_only)
      # The name one longer: so is its continuation line's indent.
      string(REGEX REPLACE "([ *])${n}\\(([^\n]*\n\\.BI \" )" "\\1_${n}(\\2 "
        decls "${decls}")
      string(REGEX REPLACE "([ *])${n}\\(" "\\1_${n}(" decls "${decls}")
      list(APPEND only ${n})
    else()
      list(APPEND both ${n})
    endif()
  endforeach()
  if(NOT only)
    # Every name is declared: the paragraph after the synopsis holds.
    string(SUBSTRING "${synopsis}" ${fi} -1 rest)
    string(REPLACE "${synopsis}" "${decls}${rest}" text "${text}")
    set(${var} "${text}" PARENT_SCOPE)
    return()
  endif()
  list(TRANSFORM only PREPEND _ OUTPUT_VARIABLE only_under)
  list(LENGTH only count)
  servdb_roff_names(only_roff , ${only_under})
  set(note ".fi\n.PP\nOn this system the installed header declares only\n${only_roff}")
  if(count EQUAL 1)
    string(APPEND note "not the name without the underscore: the system's C library\n")
    string(APPEND note "has a call of its own by that name (see\n")
  else()
    string(APPEND note "not the names without the underscore: the system's C library\n")
    string(APPEND note "has calls of its own by those names (see\n")
  endif()
  if(text MATCHES "\n\\.SH LINKING\n")
    string(APPEND note ".BR LINKING ).\n")
  else()
    string(APPEND note ".BR getservbyname_r (3),\n.BR LINKING ).\n")
  endif()
  if(both)
    list(TRANSFORM both PREPEND _ OUTPUT_VARIABLE both_under)
    servdb_roff_names(both_roff , ${both_under})
    string(APPEND note "The other calls are also declared with a leading underscore,\n")
    string(APPEND note "${both_roff}of which the names above are weak aliases.\n")
  endif()
  string(REGEX REPLACE "\n$" "" note "${note}")
  string(REPLACE "${synopsis}" "${decls}\n${note}" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()
servdb_roff_path(servdb_roff_services "${SERVDB_SERVICES_PATH}")
servdb_roff_path(servdb_roff_database "${SERVDB_DATABASE_PATH}")
# servdb(5) points to the format's description where it is installed.
servdb_roff_path(servdb_roff_format "${CMAKE_INSTALL_FULL_DOCDIR}/format.md")
set(servdb_man_dir ${PROJECT_BINARY_DIR}/man)
foreach(page IN LISTS servdb_man_pages)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section "${name}")
  string(REGEX REPLACE "\\.[0-9]$" "" name "${name}")
  file(READ ${page} text)
  set(suffix ${section})
  if(section STREQUAL "3")
    servdb_man_synopsis(text)
    set(suffix 3servdb)
    string(REGEX REPLACE "^(\\.TH [^ ]+) 3 " "\\1 3servdb " text "${text}")
  endif()
  foreach(n IN LISTS servdb_man3_names)
    string(REGEX REPLACE "(\n\\.BR? ${n}) \\(3\\)" "\\1 (3servdb)" text
      "${text}")
  endforeach()
  string(REPLACE "/usr/share/doc/servdb/format.md" "${servdb_roff_format}"
    text "${text}")
  # The database's path first: the services path may be a prefix of it.
  string(REPLACE "/var/lib/servdb/services.cdb" "@servdb_database@" text
    "${text}")
  string(REGEX REPLACE "/etc/services([^A-Za-z0-9_.-])" "@servdb_services@\\1"
    text "${text}")
  string(REPLACE "@servdb_database@" "${servdb_roff_database}" text "${text}")
  string(REPLACE "@servdb_services@" "${servdb_roff_services}" text "${text}")
  file(CONFIGURE OUTPUT ${servdb_man_dir}/${name}.${suffix} CONTENT "${text}"
    @ONLY)
  install(FILES ${servdb_man_dir}/${name}.${suffix}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
# The compiled database's format, which servdb(5) points to.
install(FILES ${PROJECT_SOURCE_DIR}/doc/format.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(name IN LISTS servdb_man_links)
  file(CREATE_LINK getservbyname_r.3servdb
    ${servdb_man_dir}/${name}.3servdb SYMBOLIC)
  install(FILES ${servdb_man_dir}/${name}.3servdb
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
endforeach()

# The compiled database's folder, when it lies in the local state folder
# (as /var/lib/servdb does for the prefix /usr); `servdb build` makes it
# otherwise. DESTDIR applies. Installed with another prefix (`cmake
# --install --prefix`), the folder follows it, as every other file does:
# it is the same folder under that prefix's local state folder, and never
# one outside the prefix.
get_filename_component(servdb_database_dir "${SERVDB_DATABASE_PATH}" DIRECTORY)
cmake_path(IS_PREFIX CMAKE_INSTALL_FULL_LOCALSTATEDIR "${servdb_database_dir}"
  NORMALIZE servdb_database_dir_is_local)
if(servdb_database_dir_is_local)
  cmake_path(RELATIVE_PATH servdb_database_dir
    BASE_DIRECTORY "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}"
    OUTPUT_VARIABLE servdb_database_subdir)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/servdb_database_dir.cmake
    CONTENT [==[
# Makes the compiled database's folder (cmake/install.cmake).
set(dir [[@servdb_database_dir@]])
set(localstate [[@CMAKE_INSTALL_LOCALSTATEDIR@]])
set(subdir [[@servdb_database_subdir@]])
cmake_path(SET configured NORMALIZE [[@CMAKE_INSTALL_PREFIX@/]])
cmake_path(SET prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}/")
if(NOT prefix STREQUAL configured)
  if(IS_ABSOLUTE "${localstate}")
    message(STATUS "Not made: ${dir}, outside the prefix ${prefix} "
      "(servdb build makes it)")
    return()
  endif()
  cmake_path(SET dir NORMALIZE "${prefix}/${localstate}/${subdir}")
endif()
message(STATUS "Installing: $ENV{DESTDIR}${dir}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
file(CHMOD "$ENV{DESTDIR}${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
  OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
]==] @ONLY)
  install(SCRIPT ${PROJECT_BINARY_DIR}/servdb_database_dir.cmake)
endif()
