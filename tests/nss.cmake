# The name-service module, through the system's own clients. Two copies of
# the module, each in its own folder as libnss_servdb.so.2, found through
# LD_LIBRARY_PATH:
#   nss/system: the machine's /etc/services, a database in the build tree;
#   nss/own: both the services file and the database in the build tree.
if(NOT TARGET nss_servdb)
  return()
endif()
set(servdb_nss_dir ${CMAKE_CURRENT_BINARY_DIR}/nss)
servdb_add_primitives(servdb_nss_system_primitives
  "/etc/services" "${servdb_nss_dir}/system/services.cdb")
servdb_add_nss_module(nss_servdb_system servdb_nss_system_primitives
  ${servdb_nss_dir}/system)
servdb_add_primitives(servdb_nss_own_primitives
  "${servdb_nss_dir}/own/services" "${servdb_nss_dir}/own/services.cdb")
servdb_add_nss_module(nss_servdb_own servdb_nss_own_primitives
  ${servdb_nss_dir}/own)
