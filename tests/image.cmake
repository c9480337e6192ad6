# The shared images of the compiled database, with the cache in use: a copy
# of the primitives whose defaults lie in the build tree.
set(servdb_image_defaults ${CMAKE_CURRENT_BINARY_DIR}/image)
servdb_add_defaults(servdb_imagepaths
  "${servdb_image_defaults}/services" "${servdb_image_defaults}/db/services.cdb")

# .ci/steps/11-tsan.sh runs it under the thread sanitizer too.
# The suite owns fixed paths: its tests must not run at the same time.
servdb_add_test(image_test
  LIBRARIES servdb_compile DEFAULTS servdb_imagepaths
  DEFINITIONS SERVDB_TEST_SERVICES="${servdb_image_defaults}/services"
    SERVDB_TEST_DATABASE="${servdb_image_defaults}/db/services.cdb"
  PROPERTIES RESOURCE_LOCK servdb_image)
