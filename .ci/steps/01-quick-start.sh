# The quick start's two commands, as they stand in the README: the lookup,
# then every test, with warnings as errors; then what the archive they
# built exports.
readme_lookup=$(readme_quick "servdb lookup")
readme_test=$(readme_quick "ctest")
[ -n "$readme_lookup" ] && [ -n "$readme_test" ] ||
  fail "README.md: quick start commands not found"
export CFLAGS=-Werror CXXFLAGS=-Werror CTEST_PARALLEL_LEVEL=$jobs
step "$readme_lookup"
bash -c "$readme_lookup"
step "$readme_test"
bash -c "$readme_test"
unset CFLAGS CXXFLAGS

step "symbols"
nm build/lib/libservdb.a > build/nm.txt
grep -Eq ' T _getservbyname_r$' build/nm.txt || fail "no _getservbyname_r"
grep -Eq ' W getservbyname_r$' build/nm.txt || fail "no weak getservbyname_r"
if grep -Eq ' [A-Z] _servent_getbyname$' build/nm.txt; then
  fail "_servent_getbyname is exported"
fi
# Every weak C name of the archive, a public alias, is hidden (SERVDB_ALIAS).
exported=$(readelf -sW build/lib/libservdb.a |
           awk '$5 == "WEAK" && $7 != "UND" && $6 != "HIDDEN" && $8 !~ /^_Z/ {print $8}')
[ -z "$exported" ] || fail "weak names of the archive not hidden:" "$exported"
