# The fuzz targets' committed corpora (seeds and regression cases), replayed
# by a plain main with the build's own compiler and sanitizers.
include(${PROJECT_SOURCE_DIR}/fuzz/targets.cmake)
add_library(servdb_replay_compile OBJECT
  ${PROJECT_SOURCE_DIR}/tools/servdb/compile.cc
  ${PROJECT_SOURCE_DIR}/tools/servdb/cdbw.cc
  ${PROJECT_SOURCE_DIR}/tools/servdb/record.cc
  ${PROJECT_SOURCE_DIR}/tools/servdb/replace.cc)
target_include_directories(servdb_replay_compile PRIVATE
  ${servdb_lib_includes} ${PROJECT_SOURCE_DIR}/tools/servdb)
servdb_fuzz_targets(replay_
  LOOKUP servdb_lookup DEFAULTS servdb_defaults CDB servdb_cdb
  COMPILE servdb_replay_compile DRIVER ${SERVDB_FUZZ_DIR}/replay_main.cc)
foreach(name IN LISTS SERVDB_FUZZ_NAMES)
  add_test(NAME fuzz_replay_${name}
    COMMAND replay_${name} ${SERVDB_FUZZ_DIR}/corpus/${name})
endforeach()
