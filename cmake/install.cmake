# Install rules: the library, the public headers under include/servdb/, a
# CMake package (servdb::servdb), servdb.pc, the command, the manual pages
# and the database folder. Included from the top CMakeLists.txt.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The libraries need the C library alone: `cc prog.c -lservdb` links them.
set(servdb_pc_libs "-L\${libdir} -lservdb")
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
# netdb.h includes "servent.h": the three sit side by side. netdb.h is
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
# `cmake --install --prefix` elsewhere still points at itself.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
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

install(TARGETS servdb_cmd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/man/servdb.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The other calls' pages are links to the one that describes them all.
set(servdb_man3 ${PROJECT_SOURCE_DIR}/man/getservbyname_r.3)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man3)
foreach(name setservent_r servent_open getservent_r endservent_r)
  file(CREATE_LINK getservbyname_r.3 ${PROJECT_BINARY_DIR}/man3/${name}.3
    SYMBOLIC)
  list(APPEND servdb_man3 ${PROJECT_BINARY_DIR}/man3/${name}.3)
endforeach()
install(FILES ${servdb_man3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${PROJECT_SOURCE_DIR}/man/servdb.5
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

# The compiled database's folder, when it lies in the local state folder
# (as /var/lib/servdb does for the prefix /usr); `servdb build` makes it
# otherwise. DESTDIR applies.
get_filename_component(servdb_database_dir "${SERVDB_DATABASE_PATH}" DIRECTORY)
cmake_path(IS_PREFIX CMAKE_INSTALL_FULL_LOCALSTATEDIR "${servdb_database_dir}"
  NORMALIZE servdb_database_dir_is_local)
if(servdb_database_dir_is_local)
  install(DIRECTORY DESTINATION "${servdb_database_dir}")
endif()
