# The name-service module: built fresh, found through LD_LIBRARY_PATH, with
# the machine's /etc/nsswitch.conf left alone. Real clients (getent, a C
# program on the system's calls from 16 threads, Python's socket module)
# against the module with a current database and with a stale, missing or
# damaged one; what the module exports and needs; where it installs. On a
# file system that keeps whole seconds (ext4 with 128-byte inodes,
# loop-mounted in a mount namespace of its own over the default
# locations), a rewrite of the same size within the second of a build: the
# library, `servdb status`, getent and a Python process through the module
# all answer the new bytes (tests/coarse_times.sh, about 40 s).
# (20-bench runs its benchmark once, 11-tsan its C client under the thread
# sanitizer.)

cmake -S . -B build-ci-nss -G Ninja -DSERVDB_WERROR=ON >/dev/null
cmake --build build-ci-nss -j "$jobs" >/dev/null
ctest --test-dir build-ci-nss -R '^(nss_|NssModule)' --output-on-failure \
  -j "$jobs" | tee build-ci-nss/nss-ctest.txt
for t in nss_getent nss_c_client nss_python; do
  grep -Eq "Test +#[0-9]+: $t \.+ +Passed" build-ci-nss/nss-ctest.txt ||
    fail "$t did not pass"
done

# Needs root and a loop device, as CI has: a skip fails the step.
rc=0
bash tests/coarse_times.sh build-ci-nss/tools/servdb/servdb \
  build-ci-nss/lib/nss || rc=$?
[ "$rc" -eq 0 ] || fail "tests/coarse_times.sh: exit $rc (77: it could not run)"

so=build-ci-nss/lib/nss/libnss_servdb.so.2
got=$(nm -D --defined-only "$so" | awk '{print $3}' | sort)
want=$(printf '%s\n' _nss_servdb_endservent _nss_servdb_getservbyname_r \
  _nss_servdb_getservbyport_r _nss_servdb_getservent_r _nss_servdb_setservent)
[ "$got" = "$want" ] || { echo "$got" >&2; fail "exports other names"; }
printf 'exported by libnss_servdb.so.2:\n%s\n' "$got"
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "$needed" = "libc.so.6" ] || fail "needs $needed, not libc.so.6 alone"
readelf -d "$so" | grep -q 'SONAME.*\[libnss_servdb\.so\.2\]' ||
  fail "no SONAME libnss_servdb.so.2"

# A package's install (prefix /usr) puts it in the loader's library folder,
# under its versioned name only.
nss_stage=$(mktemp -d)
cmake -S . -B build-ci-nss-usr -G Ninja -DSERVDB_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build-ci-nss-usr -j "$jobs" >/dev/null
DESTDIR=$nss_stage cmake --install build-ci-nss-usr >/dev/null
libdir=$(cmake -LA -N build-ci-nss-usr | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')
[ -f "$nss_stage/usr/$libdir/libnss_servdb.so.2" ] ||
  fail "not installed into /usr/$libdir"
[ ! -e "$nss_stage/usr/$libdir/libnss_servdb.so" ] || fail "a namelink"
if arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null) ||
   arch=$(gcc -print-multiarch 2>/dev/null); then
  [ -z "$arch" ] || [ "$libdir" = "lib/$arch" ] ||
    fail "installed into $libdir, not the multiarch folder lib/$arch"
fi
echo "installs /usr/$libdir/libnss_servdb.so.2"
rm -rf "$nss_stage" build-ci-nss-usr

# The README's section names the line, the build and the check.
for text in 'services:       servdb files' '[NOTFOUND=return]' \
            'servdb build' 'getent -s servdb services ssh'; do
  awk '/^## Using servdb for every program/{u=1; next} u && /^## /{exit} u' \
    README.md | grep -qF -- "$text" || fail "README.md: no '$text'"
done
