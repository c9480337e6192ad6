# The quick start's first command, as it stands in the README, in a build
# folder of its own and with GoogleTest hidden: it configures, builds and
# looks up; configure says the tests are not built, and ctest there fails
# saying so, never passing having run nothing.
readme_lookup=$(readme_quick "servdb lookup")
[ -n "$readme_lookup" ] || fail "README.md: the quick start's lookup not found"
nogtest=build-ci-nogtest
rm -rf "$nogtest"
nogtest_log=$(mktemp)
nogtest_cmd=$(printf '%s\n' "$readme_lookup" | sed \
  -e "s| -B build | -B $nogtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON |" \
  -e "s| --build build | --build $nogtest |" -e "s| build/| $nogtest/|g")
# Every use of the build folder was moved.
[[ $nogtest_cmd == *GTest=ON* && $nogtest_cmd != *" build/"* &&
   $nogtest_cmd != *" build "* ]] ||
  fail "the README's first command has another form: $readme_lookup"
echo "$nogtest_cmd"
CMAKE_BUILD_PARALLEL_LEVEL=$jobs bash -c "$nogtest_cmd" > "$nogtest_log" 2>&1 || {
  cat "$nogtest_log" >&2; fail "the first command failed"; }
nogtest_message="GoogleTest was not found, so the tests are not built"
grep -q "$nogtest_message" "$nogtest_log" ||
  fail "configure did not say the tests are not built"
for want in "^http +80/tcp" "^ssh +22/tcp" "^domain +53/udp"; do
  grep -Eq "$want" "$nogtest_log" || fail "no '$want' in the lookup"
done
[ -z "$(find "$nogtest/tests" -name '*_test' -type f)" ] ||
  fail "test programs were built without GoogleTest"
# Everything else the default configure builds (the first command builds
# the library and the command alone) builds, and installs.
cmake --build "$nogtest" -j "$jobs" > "$nogtest_log" 2>&1 || {
  cat "$nogtest_log" >&2; fail "the whole build failed without GoogleTest"; }
[ -f "$nogtest/lib/nss/libnss_servdb.so.2" ] || fail "no NSS module"
DESTDIR=$nogtest/stage cmake --install "$nogtest" >/dev/null
[ -x "$nogtest/stage/usr/local/bin/servdb" ] || fail "no installed servdb"
if ctest --test-dir "$nogtest" --output-on-failure > "$nogtest_log" 2>&1; then
  cat "$nogtest_log" >&2
  fail "ctest passed without GoogleTest"
fi
grep -q "$nogtest_message" "$nogtest_log" ||
  { cat "$nogtest_log" >&2; fail "ctest failed without the message"; }
echo "without GoogleTest: the first command runs, ctest fails saying why"
rm -rf "$nogtest" "$nogtest_log"
