# The shared images of the compiled database, with the cache in use: a copy
# of the primitives whose defaults lie in the build tree and which maps
# databases above 64 KiB (so that small test files take both ways).
set(servdb_image_defaults ${CMAKE_CURRENT_BINARY_DIR}/image)
servdb_add_primitives(servdb_image_primitives
  "${servdb_image_defaults}/services" "${servdb_image_defaults}/db/services.cdb")
target_compile_definitions(servdb_image_primitives PRIVATE
  SERVDB_PRIVATE_LIMIT=65536)
add_library(servdb_imagepaths STATIC)
target_link_libraries(servdb_imagepaths PRIVATE
  servdb_lookup servdb_image_primitives servdb_cdb)
target_include_directories(servdb_imagepaths PUBLIC
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/lib/libc/net)

# .ci/steps/11-tsan.sh runs it under the thread sanitizer too.
# servdb_imagepaths first, so that its primitives are the ones linked. The
# suite owns fixed paths: its tests must not run at the same time.
servdb_add_test(image_test
  LIBRARIES servdb_imagepaths servdb_compile
  DEFINITIONS SERVDB_TEST_SERVICES="${servdb_image_defaults}/services"
    SERVDB_TEST_DATABASE="${servdb_image_defaults}/db/services.cdb"
    SERVDB_TEST_PRIVATE_LIMIT=65536
  PROPERTIES RESOURCE_LOCK servdb_image)
