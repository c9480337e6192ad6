# The stricter warnings of the project's own code, given to the library's
# and the command's targets alone, so that the tests and benchmarks, which
# mix sizes and signs freely, are not held to them: conversions that may
# change a value or its sign, and a name that hides another.
#   servdb_strict_warnings(<target>...)
function(servdb_strict_warnings)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE
      -Wconversion -Wsign-conversion -Wshadow)
  endforeach()
endfunction()
