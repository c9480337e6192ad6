# Install rules: the library, the public headers under include/servdb/, a
# CMake package (servdb::servdb), servdb.pc, the command, the manual pages
# and the database folder. Included from the top CMakeLists.txt.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The library is C++ inside. Linked as a static archive by the C compiler
# driver, it needs the C++ runtime that the C++ driver adds by itself: the
# libraries the C++ compiler links implicitly and the C compiler does not
# (stdc++ and m for GCC). The shared library names its own.
set(servdb_pc_libs "-L\${libdir} -lservdb")
if(NOT SERVDB_SHARED)
  set(servdb_cxx_runtime ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
  if(CMAKE_C_IMPLICIT_LINK_LIBRARIES)
    list(REMOVE_ITEM servdb_cxx_runtime ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
  endif()
  list(REMOVE_DUPLICATES servdb_cxx_runtime)
  foreach(lib IN LISTS servdb_cxx_runtime)
    string(APPEND servdb_pc_libs " -l${lib}")
    target_link_libraries(servdb INTERFACE $<$<LINK_LANGUAGE:C>:${lib}>)
  endforeach()
endif()

install(TARGETS servdb EXPORT servdbTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# netdb.h includes "servent.h": the three sit side by side.
install(FILES
  ${PROJECT_SOURCE_DIR}/include/netdb.h
  ${PROJECT_SOURCE_DIR}/include/cdbr.h
  ${PROJECT_SOURCE_DIR}/lib/libc/net/servent.h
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
install(FILES ${PROJECT_SOURCE_DIR}/man/getservbyport_r.3servdb
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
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
