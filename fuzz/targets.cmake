# The fuzz targets and what each links. fuzz/CMakeLists.txt builds them with
# libFuzzer; tests/fuzz_replay.cmake builds them with a plain main that
# replays the committed corpora, so that every test run goes over them.
#
# servdb_fuzz_targets(<prefix> LOOKUP <obj> {PRIMITIVES <obj> | DEFAULTS <obj>}
#                     CDB <obj> COMPILE <obj> [DRIVER <source>]
#                     [LINK_OPTIONS <opt>...])
# makes <prefix>cdb, <prefix>record, <prefix>text and <prefix>build from the
# given object libraries: PRIMITIVES is one that holds all the primitives
# and their defaults, DEFAULTS the defaults of the build's own primitives. The record target links no reader: it brings a
# stand-in that answers every probe with the input.
set(SERVDB_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(SERVDB_FUZZ_NAMES cdb record text build)

function(servdb_fuzz_targets prefix)
  cmake_parse_arguments(PARSE_ARGV 1 F ""
    "LOOKUP;PRIMITIVES;DEFAULTS;CDB;COMPILE;DRIVER" "LINK_OPTIONS")
  if(F_DEFAULTS)
    servdb_primitives_objects(primitives ${F_DEFAULTS})
  else()
    set(primitives $<TARGET_OBJECTS:${F_PRIMITIVES}>)
  endif()
  set(base $<TARGET_OBJECTS:${F_LOOKUP}> ${primitives})
  set(objects_cdb ${base} $<TARGET_OBJECTS:${F_CDB}>)
  set(objects_record ${base})
  set(objects_text ${objects_cdb})
  set(objects_build ${objects_cdb} $<TARGET_OBJECTS:${F_COMPILE}>)
  foreach(name IN LISTS SERVDB_FUZZ_NAMES)
    set(t ${prefix}${name})
    add_executable(${t} ${SERVDB_FUZZ_DIR}/${name}_fuzz.cc ${F_DRIVER}
      ${objects_${name}})
    target_include_directories(${t} PRIVATE ${SERVDB_FUZZ_DIR}
      ${servdb_lib_includes} ${PROJECT_SOURCE_DIR}/tools/servdb)
    target_link_options(${t} PRIVATE ${F_LINK_OPTIONS})
  endforeach()
endfunction()
