# Other targets (run by .ci/run, with .ci/lib.sh's helpers and `jobs`).
# - The test suite on s390x (64-bit, big-endian), powerpc (32-bit,
#   big-endian), i686 (32-bit), armhf (32-bit ARM) and aarch64 (64-bit ARM)
#   under qemu-user, side by side, with GoogleTest built for each from
#   Debian's googletest source package; programs that start other target
#   programs reach qemu through binfmt_misc in a namespace of the suite's
#   own (binfmt-ns.sh).
# - A database built on each of them and on x86-64 from the same sources is
#   byte-identical to x86-64's, and `servdb lookup` answers every key alike
#   on every target from every target's database.
# - No 32-bit offset or time call in the 32-bit targets' library, module or
#   command.
# - The tests that configure says a cross build leaves out are those that
#   doc/building.md names.
# - The library built with musl, static and shared, and a C program linked
#   statically with musl-gcc that looks services up through it.
# Everything lands in build-cross/.
cross=build-cross
# The slowest suites first: they get the jobs left over when `jobs` is
# shared out.
suites=(s390x-linux-gnu powerpc-linux-gnu i686-linux-gnu arm-linux-gnueabihf
        aarch64-linux-gnu)
thirty_two=(i686-linux-gnu arm-linux-gnueabihf powerpc-linux-gnu)
mkdir -p "$cross"
root=$PWD/$cross

# jobs_of INDEX: the build and test jobs of the suite at INDEX: `jobs`
# shared out among the suites, at least one each.
jobs_of() {
  local n=${#suites[@]}
  local j=$(( jobs / n + ($1 < jobs % n ? 1 : 0) ))
  echo $(( j > 0 ? j : 1 ))
}

# run_on TRIPLET PROGRAM [ARG]...: a target program under qemu-user (it
# starts no other program).
run_on() {
  local t=$1 q; shift
  case $t in
    x86_64-linux-gnu) "$@"; return ;;
    s390x-linux-gnu) q=qemu-s390x ;; i686-linux-gnu) q=qemu-i386 ;;
    aarch64-linux-gnu) q=qemu-aarch64 ;; arm-linux-gnueabihf) q=qemu-arm ;;
    powerpc-linux-gnu) q=qemu-ppc ;;
  esac
  "$q" -L "/usr/$t" -E "LD_LIBRARY_PATH=/usr/$t/lib" "$@"
}

# build_target TRIPLET JOBS: GoogleTest and servdb for TRIPLET, or servdb
# without tests for x86_64-linux-gnu.
build_target() {
  local t=$1 j=$2 tc=$PWD/cmake/toolchains/$1.cmake
  if [ "$t" = x86_64-linux-gnu ]; then
    cmake -S . -B "$cross/$t/servdb" -G Ninja -DSERVDB_WERROR=ON \
      -DSERVDB_BUILD_TESTS=OFF
  else
    cmake -S /usr/src/googletest -B "$cross/$t/gtest" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$root/$t/gtest-root"
    cmake --build "$cross/$t/gtest" -j "$j"
    cmake --install "$cross/$t/gtest"
    cmake -S . -B "$cross/$t/servdb" -G Ninja -DSERVDB_WERROR=ON \
      -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_FIND_ROOT_PATH="$root/$t/gtest-root"
  fi
  cmake --build "$cross/$t/servdb" -j "$j"
}

step "cross: binfmt_misc in a namespace of its own"
# Its interpreter is built once here, before the suites share it.
bash .ci/cross/binfmt-ns.sh "${suites[0]}" true

step "cross: each target built, then its suite run under qemu-user, side by side"
# Time limits: the tests' own TIMEOUTs and the limits inside them are 10
# times the native ones (SERVDB_TEST_TIME_SCALE, set at configure); the
# others get ctest's 1500 s. Each target says on the pipe `built` when its
# build is over (TRIPLET STATUS), so that the checks below start once all
# are built while the suites go on. Logs: $cross/TRIPLET.build.log and
# .ctest.log.
rm -f "$cross/built"
mkfifo "$cross/built"
exec {built}<> "$cross/built"
t0=$SECONDS
pids=()
for i in "${!suites[@]}" x86; do
  if [ "$i" = x86 ]; then t=x86_64-linux-gnu j=$(jobs_of 0)
  else t=${suites[$i]} j=$(jobs_of "$i"); fi
  (
    rc=0
    (build_target "$t" "$j") > "$cross/$t.build.log" 2>&1 &
    wait $! || rc=$?
    echo "$t $rc" >&"$built"
    exec {built}>&-
    [ "$rc" -eq 0 ] && [ "$t" != x86_64-linux-gnu ] || exit "$rc"
    exec bash .ci/cross/binfmt-ns.sh "$t" ctest --test-dir "$cross/$t/servdb" \
      -j "$j" --timeout 1500 --no-tests=error > "$cross/$t.ctest.log" 2>&1
  ) &
  pids+=($!)
done
build_failed=()
for _ in "${pids[@]}"; do
  read -r -u "$built" t rc
  if [ "$rc" -eq 0 ]; then
    echo "$t: built in $((SECONDS - t0)) s ($cross/$t.build.log)"
  else
    echo "$t: the build FAILED after $((SECONDS - t0)) s; the end of" \
      "$cross/$t.build.log:" >&2
    tail -n 40 "$cross/$t.build.log" >&2
    build_failed+=("$t")
  fi
done
exec {built}>&-
rm -f "$cross/built"

# The checks run while the suites go on, in a subshell of their own so
# that a failure among them still waits for the suites.
(
[ ${#build_failed[@]} -eq 0 ] || fail "the builds for ${build_failed[*]} failed"
t1=$SECONDS

step "cross: configure's tests left out of a cross build, in doc/building.md"
left=$(grep -h '^-- Left out: ' "$cross/${suites[0]}.build.log" |
       grep -oE '\<[a-z][a-z0-9]*(_[a-z0-9]+)+\>' | sort -u) || true
[ -n "$left" ] || fail "configure for ${suites[0]} left out no test"
for name in $left; do
  grep -qF "\`$name\`" doc/building.md ||
    fail "doc/building.md does not name $name, which cross builds leave out"
done
echo "doc/building.md names" $left

step "cross: nm -u of the 32-bit targets' library, module and command"
# The 32-bit calls that 64-bit offsets and times replace (by *64 names, or
# __*_time64 ones).
narrow='stat|fstat|lstat|fstatat|__xstat|__fxstat|__lxstat|__fxstatat|mmap|pread|pwrite|lseek|readdir|readdir_r|open|openat|creat|fopen|freopen|tmpfile|fseeko|ftello|fgetpos|fsetpos|ftruncate|truncate|mkstemp|mkostemp|fcntl|statfs|fstatfs|getrlimit|setrlimit|time|clock_gettime|gettimeofday|futimens|utimensat|utime|utimes|nanosleep|localtime|localtime_r|gmtime|gmtime_r|mktime|difftime|ctime|ctime_r'
for t in "${thirty_two[@]}"; do
  b=$cross/$t/servdb
  for f in "$b/lib/libservdb.a" "$b/lib/nss/libnss_servdb.so.2" \
           "$b/tools/servdb/servdb"; do
    if [[ $f == *.a ]]; then undef=$(nm -u "$f" | awk 'NF == 2 {print $2}')
    else undef=$(nm -D -u "$f" | awk '{sub(/@.*/, "", $2); print $2}'); fi
    undef=$(sort -u <<< "$undef")
    [ -n "$undef" ] || fail "$f: nm -u found no call at all"
    bad=$(grep -Ex "$narrow" <<< "$undef" || true)
    [ -z "$bad" ] || fail "$f: 32-bit calls:" $bad
    echo "$f: none of the 32-bit calls;" \
      "the 64-bit ones:" $(grep -E '64' <<< "$undef" | grep -v '^__ctz')
  done
done

step "cross: databases byte-identical and lookups alike on every target"
cmp_dir=$cross/compare
rm -rf "$cmp_dir" && mkdir -p "$cmp_dir"
# Sources: the machine's /etc/services, the suite's fixture, and a
# generated file of many entries, long names and aliases; each is built
# from its path and from standard input (no file identity).
cp /etc/services "$cmp_dir/etc.services"
cp tests/data/services.fixture "$cmp_dir/fixture.services"
awk 'BEGIN { for (i = 0; i < 1000; i++) {
  name = sprintf("svc-%d", i); if (i % 97 == 0) name = name "-" sprintf("%0200d", i)
  printf "%s %d/%s alias-%d a%d-%d\n", name, (i * 7919) % 65536, i % 3 ? "tcp" : "udp", i, i % 11, i
} }' > "$cmp_dir/many.services"
all=(x86_64-linux-gnu "${suites[@]}")
sources=(etc fixture many)
# Each target builds in a folder of its own, under the same names, and what
# the builds say (the fixture has malformed lines) must agree too.
for t in "${all[@]}"; do
  mkdir "$cmp_dir/$t"
  for s in "${sources[@]}"; do
    (cd "$cmp_dir/$t" &&
     run_on "$t" "$root/$t/servdb/tools/servdb/servdb" build \
       -o "$s.cdb" "../$s.services" > "$s.out" 2>&1 &&
     run_on "$t" "$root/$t/servdb/tools/servdb/servdb" build \
       -o "$s.stdin.cdb" - < "../$s.services" > "$s.stdin.out" 2>&1)
  done
done
for s in "${sources[@]}"; do
  for t in "${all[@]}"; do
    for v in "$s" "$s.stdin"; do
      cmp "$cmp_dir/x86_64-linux-gnu/$v.cdb" "$cmp_dir/$t/$v.cdb" ||
        fail "$v: the database built on $t differs from x86-64's"
      cmp "$cmp_dir/x86_64-linux-gnu/$v.out" "$cmp_dir/$t/$v.out" ||
        fail "$v: servdb build on $t said otherwise than on x86-64"
    done
  done
  # Every name, name/protocol, alias, port and port/protocol, and misses.
  awk '{ sub(/#.*/, "") } NF >= 2 && split($2, pp, "/") == 2 {
         print $1; print $1 "/" pp[2]; print pp[1]; print pp[1] "/" pp[2]
         for (i = 3; i <= NF; i++) { print $i; print $i "/" pp[2] } }
       END { print "nosuch"; print "ssh/nosuch"; print "64999/tcp" }' \
    "$cmp_dir/$s.services" | awk '!seen[$0]++' > "$cmp_dir/$s.keys"
  mapfile -t keys < "$cmp_dir/$s.keys"
  rc=0
  run_on x86_64-linux-gnu "$cross/x86_64-linux-gnu/servdb/tools/servdb/servdb" \
    lookup -d "$cmp_dir/$s.services" "${keys[@]}" > "$cmp_dir/$s.want" 2>&1 || rc=$?
  echo "exit $rc" >> "$cmp_dir/$s.want"
  for t in "${all[@]}"; do
    for db in "$cmp_dir/$s.services" "$cmp_dir"/*/"$s".cdb \
              "$cmp_dir"/*/"$s".stdin.cdb; do
      rc=0
      run_on "$t" "$cross/$t/servdb/tools/servdb/servdb" lookup -d "$db" \
        "${keys[@]}" > "$cmp_dir/got" 2>&1 || rc=$?
      echo "exit $rc" >> "$cmp_dir/got"
      cmp -s "$cmp_dir/$s.want" "$cmp_dir/got" || {
        diff "$cmp_dir/$s.want" "$cmp_dir/got" | head -20 >&2
        fail "servdb lookup on $t from $db differs from x86-64's on the text"; }
    done
  done
  echo "$s: the databases of ${all[*]} identical (built from the file, and" \
    "from standard input), and ${#keys[@]} keys answered alike by each" \
    "target from the text and from each database"
done

step "cross: musl, the library static and shared, and a static C program"
musl=$cross/x86_64-linux-musl
rm -rf "$musl/stage"
cmake -S . -B "$musl/servdb" -G Ninja -DSERVDB_WERROR=ON \
  -DSERVDB_BUILD_TESTS=OFF -DSERVDB_SHARED=ON \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/x86_64-linux-musl.cmake" \
  -DCMAKE_INSTALL_PREFIX=/usr > "$musl.configure.log"
grep -E '^-- Left out' "$musl.configure.log" || true
cmake --build "$musl/servdb" -j "$jobs" > "$musl.build.log"
DESTDIR=$PWD/$musl/stage cmake --install "$musl/servdb" > /dev/null
lib=$musl/stage/usr/lib
needed=$(readelf -dW "$lib/libservdb.so.0.1" | awk '/NEEDED/ {print $NF}')
[ "$needed" = "[libc.so]" ] ||
  fail "musl libservdb.so needs more than musl's libc: $needed"
cxx=$(nm -u "$lib/libservdb.a" | awk 'NF == 2 && $2 ~ /^(_Z|__cxa|__gxx)/ {print $2}')
[ -z "$cxx" ] || fail "musl libservdb.a needs the C++ runtime:" $cxx
musl-gcc -static -std=c11 -Wall -Wextra -Werror -I "$musl/stage/usr/include" \
  examples/lookup.c -L "$lib" -lservdb -o "$musl/lookup-static"
musl-gcc -std=c11 -Wall -Wextra -Werror -I "$musl/stage/usr/include" \
  examples/lookup.c -L "$lib" -lservdb -o "$musl/lookup-shared"
file "$musl/lookup-static" | grep -q 'statically linked' ||
  fail "$musl/lookup-static is not static"
for prog in "$musl/lookup-static" "LD_LIBRARY_PATH=$lib $musl/lookup-shared"; do
  for f in examples/services "$cmp_dir/x86_64-linux-gnu/etc.cdb"; do
    got=$(env $prog -f "$f" ssh/tcp)
    [ "$got" = "ssh 22/tcp" ] ||
      fail "musl: $prog -f $f ssh/tcp gave '$got'"
  done
done
echo "musl: libservdb.a, libservdb.so.0.1 (needs $needed); lookup-static" \
  "finds ssh/tcp in a services file and in a compiled database"
echo "the checks took $((SECONDS - t1)) s"
) &
checks=$!
checks_rc=0
wait "$checks" || checks_rc=$?

step "cross: the suites' results"
failed=0
for i in "${!pids[@]}"; do
  rc=0; wait "${pids[$i]}" || rc=$?
  [ "$i" -lt ${#suites[@]} ] || continue
  t=${suites[$i]}
  log=$cross/$t/servdb/Testing/Temporary/LastTest.log
  echo "$t:"
  if [[ " ${build_failed[*]} " == *" $t "* ]]; then
    echo "  not built"; failed=1; continue
  fi
  { grep -E 'tests passed|Total Test time' "$cross/$t.ctest.log" || true; } |
    sed 's/^/  /'
  # Each skip, with the reason its test gave.
  [ ! -f "$log" ] ||
    awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
         /: Skipped$/ { getline why; if (why != "") print "  skipped " name ": " why }' \
      "$log" | sort -u
  if [ "$rc" -ne 0 ]; then
    failed=1
    if grep -q 'The following tests FAILED' "$cross/$t.ctest.log"; then
      sed -n '/The following tests FAILED/,$p' "$cross/$t.ctest.log" >&2
    else
      tail -n 20 "$cross/$t.ctest.log" >&2
    fi
  fi
done
echo "the suites were over after $((SECONDS - t0)) s"
[ "$failed" -eq 0 ] || fail "a suite failed"
[ "$checks_rc" -eq 0 ] || fail "a check failed (above)"
