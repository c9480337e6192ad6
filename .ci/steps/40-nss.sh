# The name-service module: built fresh, found through LD_LIBRARY_PATH, with
# the machine's /etc/nsswitch.conf left alone. Real clients (getent, a C
# program on the system's calls from 16 threads, Python's socket module)
# against the module with a current database and with a stale, missing or
# damaged one; what the module exports and needs; where it installs; the
# benchmark through the system's getservbyname_r, run once; the C client
# under the thread sanitizer.
# Sourced by .ci/run from the root, with `jobs` and `step` defined.
nss_fail() { echo "40-nss: $*" >&2; exit 1; }

cmake -S . -B build-ci-nss -G Ninja -DSERVDB_WERROR=ON >/dev/null
cmake --build build-ci-nss -j "$jobs" >/dev/null
ctest --test-dir build-ci-nss -R '^(nss_|NssModule)' --output-on-failure \
  -j "$jobs" | tee build-ci-nss/nss-ctest.txt
for t in nss_getent nss_c_client nss_python; do
  grep -Eq "Test +#[0-9]+: $t \.+ +Passed" build-ci-nss/nss-ctest.txt ||
    nss_fail "$t did not pass"
done

so=build-ci-nss/lib/nss/libnss_servdb.so.2
got=$(nm -D --defined-only "$so" | awk '{print $3}' | sort)
want=$(printf '%s\n' _nss_servdb_endservent _nss_servdb_getservbyname_r \
  _nss_servdb_getservbyport_r _nss_servdb_getservent_r _nss_servdb_setservent)
[ "$got" = "$want" ] || { echo "$got" >&2; nss_fail "exports other names"; }
printf 'exported by libnss_servdb.so.2:\n%s\n' "$got"
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "$needed" = "libc.so.6" ] || nss_fail "needs $needed, not libc.so.6 alone"
readelf -d "$so" | grep -q 'SONAME.*\[libnss_servdb\.so\.2\]' ||
  nss_fail "no SONAME libnss_servdb.so.2"

# A package's install (prefix /usr) puts it in the loader's library folder,
# under its versioned name only.
nss_stage=$(mktemp -d)
cmake -S . -B build-ci-nss-usr -G Ninja -DSERVDB_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build-ci-nss-usr -j "$jobs" >/dev/null
DESTDIR=$nss_stage cmake --install build-ci-nss-usr >/dev/null
libdir=$(cmake -LA -N build-ci-nss-usr | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')
[ -f "$nss_stage/usr/$libdir/libnss_servdb.so.2" ] ||
  nss_fail "not installed into /usr/$libdir"
[ ! -e "$nss_stage/usr/$libdir/libnss_servdb.so" ] || nss_fail "a namelink"
if arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null) ||
   arch=$(gcc -print-multiarch 2>/dev/null); then
  [ -z "$arch" ] || [ "$libdir" = "lib/$arch" ] ||
    nss_fail "installed into $libdir, not the multiarch folder lib/$arch"
fi
echo "installs /usr/$libdir/libnss_servdb.so.2"
rm -rf "$nss_stage" build-ci-nss-usr

# The README's section names the line, the build and the check.
for text in 'services:       servdb files' '[NOTFOUND=return]' \
            'servdb build' 'getent -s servdb services ssh'; do
  awk '/^## Using servdb for every program/{u=1; next} u && /^## /{exit} u' \
    README.md | grep -qF -- "$text" || nss_fail "README.md: no '$text'"
done

# The benchmark runs once (figures: bench/nss_measure.sh).
if [ -d build-ci-bench ]; then
  cmake --build build-ci-bench --target bench_nss >/dev/null
  build-ci-bench/bench/bench_nss --benchmark_min_time=0 \
    > build-ci-nss/bench_nss.txt 2>&1 ||
    { cat build-ci-nss/bench_nss.txt; nss_fail "bench_nss exited $?"; }
  if grep -q 'ERROR OCCURRED' build-ci-nss/bench_nss.txt ||
     ! grep -q '^nss/miss/servdb' build-ci-nss/bench_nss.txt; then
    cat build-ci-nss/bench_nss.txt >&2
    nss_fail "bench_nss: the servdb rows did not run"
  fi
  echo "bench_nss: $(grep -c '^nss/' build-ci-nss/bench_nss.txt) benchmarks ran once"
fi

# The C client's 16 threads under the thread sanitizer, in 11-tsan's build.
if [ -d build-ci-tsan ]; then
  cmake --build build-ci-tsan -j "$jobs" --target nss_client \
    nss_servdb_system nss_servdb_own servdb_cmd >/dev/null
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-ci-tsan -R '^nss_c_client$' --output-on-failure |
    tee build-ci-nss/nss-tsan.txt
  grep -q '100% tests passed, 0 tests failed out of 1' build-ci-nss/nss-tsan.txt ||
    nss_fail "nss_c_client under the thread sanitizer"
fi
unset -f nss_fail
