# The quick start's two commands, as they stand in the README: the lookup,
# then every test, with warnings as errors; then what the archive they
# built exports.
readme_lookup=$(readme_quick "servdb lookup")
readme_test=$(readme_quick "ctest")
[ -n "$readme_lookup" ] && [ -n "$readme_test" ] ||
  fail "README.md: quick start commands not found"
# The README's tests run on every processor: here on $jobs ($CI_JOBS), as
# its builds do.
case $readme_test in
  *'-j$(nproc)'*) readme_test=${readme_test//'-j$(nproc)'/-j$jobs} ;;
  *) fail "README.md: the quick start's ctest has no -j\$(nproc)" ;;
esac
export CFLAGS=-Werror CXXFLAGS=-Werror CTEST_PARALLEL_LEVEL=$jobs \
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs
fresh=no
[ -e build ] || fresh=yes
step "$readme_lookup"
bash -c "$readme_lookup"
# The lookup needs the library and the command alone, not the tests.
if [ "$fresh" = yes ] && [ -e build/tests/cli_test ]; then
  fail "the quick start's first command built the tests"
fi
step "$readme_test"
bash -c "$readme_test"
unset CFLAGS CXXFLAGS CMAKE_BUILD_PARALLEL_LEVEL

step "symbols"
nm build/lib/libservdb.a > build/nm.txt
grep -Eq ' T _getservbyname_r$' build/nm.txt || fail "no _getservbyname_r"
# A public name is a weak alias where the installed header declares it, and
# is not defined where the system's C library has its own (SERVDB_UNPREFIXED).
sed -n 's/^#define SERVDB_UNPREFIXED_\([a-z_]*\) \([01]\)$/\1 \2/p' \
  build/installed-include/servdb/netdb.h > build/unprefixed.txt
grep -q '^getservbyname_r ' build/unprefixed.txt ||
  fail "the installed header configures no getservbyname_r"
while read -r name declared; do
  if [ "$declared" = 1 ]; then
    grep -Eq " W $name\$" build/nm.txt || fail "libservdb.a: no weak $name"
  elif grep -Eq " [A-Za-z] $name\$" build/nm.txt; then
    fail "libservdb.a defines $name, the system's"
  fi
done < build/unprefixed.txt
if grep -Eq ' [A-Z] _servent_getbyname$' build/nm.txt; then
  fail "_servent_getbyname is exported"
fi
# Every weak C name of the archive, a public alias, is hidden (SERVDB_ENTRY).
exported=$(readelf -sW build/lib/libservdb.a |
           awk '$5 == "WEAK" && $7 != "UND" && $6 != "HIDDEN" && $8 !~ /^_Z/ {print $8}')
[ -z "$exported" ] || fail "weak names of the archive not hidden:" "$exported"
