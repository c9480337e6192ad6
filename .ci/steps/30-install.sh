# Install, static and shared, each into a temporary prefix; build the
# example against the installed tree through find_package and through
# pkg-config and run it; check what the shared library exports.


# Runs a command and checks that its output is exactly the expected text.
ship_expect() {
  local want=$1 got
  shift
  got=$("$@") || fail "$* exited $?"
  [ "$got" = "$want" ] || fail "$*: printed '$got', not '$want'"
}

# ship_install KIND PREFIX [CMAKE ARGS...]: configures, builds and installs.
ship_install() {
  local kind=$1 prefix=$2
  shift 2
  cmake -S . -B "build-ci-install-$kind" -G Ninja -DSERVDB_WERROR=ON \
    -DSERVDB_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "build-ci-install-$kind" -j "$jobs" >/dev/null
  cmake --install "build-ci-install-$kind" >/dev/null
  local f
  for f in bin/servdb share/bash-completion/completions/servdb \
           include/servdb/netdb.h include/servdb/servent.h \
           include/servdb/cdbr.h lib/pkgconfig/servdb.pc \
           lib/cmake/servdb/servdbConfig.cmake \
           lib/cmake/servdb/servdbConfigVersion.cmake \
           share/man/man1/servdb.1 share/man/man3/getservbyname_r.3servdb \
           share/man/man3/getservbyport_r.3servdb \
           share/man/man3/setservent_r.3servdb \
           share/man/man3/servent_open.3servdb \
           share/man/man3/getservent_r.3servdb \
           share/man/man3/endservent_r.3servdb share/man/man5/servdb.5 \
           share/doc/servdb/format.md; do
    [ -f "$prefix/$f" ] || fail "$kind: $f not installed"
  done
}

# ship_example KIND PREFIX: builds examples/ both ways into $ship/KIND-*.
ship_example() {
  local kind=$1 prefix=$2
  cmake -S examples -B "$ship/$kind-cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS=-Werror >/dev/null
  cmake --build "$ship/$kind-cmake" >/dev/null
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --exists servdb ||
    fail "$kind: pkg-config does not find servdb"
  # shellcheck disable=SC2046  # pkg-config's flags are meant to split
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror examples/lookup.c \
    $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs servdb) \
    -o "$ship/$kind-pc-lookup"
}

# A C program that includes <servdb/netdb.h> alone declares the state and
# calls every public function, under both names where the header declares
# both (it does not where the system's <netdb.h> has its own of that name).
ship_header_check() {
  local prefix=$1 out=$2
  cat > "$ship/calls.c" <<'EOF'
#include <arpa/inet.h>
#include <servdb/netdb.h>

int main(int argc, char **argv) {
  struct servent_data sd = {0};
  struct servent se;
  int found;
  if (argc != 2 || servent_open(&sd, argv[1]) != 0) return 1;
  sd.flags &= ~SERVENT_STAYOPEN;
  found = _getservbyname_r("http", NULL, &se, &sd) != NULL;
#if SERVDB_UNPREFIXED(getservbyname_r)
  found = found && getservbyname_r("ssh", "tcp", &se, &sd) != NULL;
#endif
  found = found && _getservbyport_r(htons(53), NULL, &se, &sd) != NULL;
#if SERVDB_UNPREFIXED(getservbyport_r)
  found = found && getservbyport_r(htons(22), "tcp", &se, &sd) != NULL;
#endif
  found = found && setservent_r(1, &sd) == 0 && _setservent_r(1, &sd) == 0;
  found = found && _getservent_r(&se, &sd) != NULL;
#if SERVDB_UNPREFIXED(getservent_r)
  found = found && getservent_r(&se, &sd) != NULL;
#endif
  endservent_r(&sd);
  found = found && _servent_open(&sd, argv[1]) == 0;
  _endservent_r(&sd);
  return found ? 0 : 2;
}
EOF
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$ship/calls.c" \
    $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs servdb) \
    -o "$out"
}

ship=$(mktemp -d)
services=$PWD/examples/services

# Static, the default: the compiled-in locations are the system's.
static=$ship/static
ship_install static "$static"
[ ! -e "$static/lib/libservdb.so" ] || fail "static: a shared library"
ship_example static "$static"
ship_header_check "$static" "$ship/static-calls"
"$ship/static-calls" "$services" || fail "static: public calls failed"
for prog in "$ship/static-cmake/lookup" "$ship/static-pc-lookup"; do
  dynamic=$(readelf -d "$prog") || fail "$prog: readelf failed"
  ! grep -q 'libservdb' <<< "$dynamic" || fail "$prog: needs a shared libservdb"
  ship_expect "ssh 22/tcp" "$prog" -f "$services"
  ship_expect "ssh 22/tcp
domain 53/udp" "$prog" -f "$services" ssh domain/udp
  # The machine's own database, when it has one with ssh in it.
  if grep -Eq '^ssh[[:space:]]+22/tcp' /etc/services 2>/dev/null; then
    ship_expect "ssh 22/tcp" "$prog"
  fi
  set +e; "$prog" -f "$services" nosuch 2>/dev/null; rc=$?; set -e
  [ "$rc" -eq 2 ] || fail "$prog nosuch: exit $rc, not 2"
done
# Through the public calls nothing leaks, a failed open included.
for args in "-f $services ssh nosuch" "-f $ship/missing"; do
  set +e
  # shellcheck disable=SC2086  # $args is split on purpose
  valgrind -q --leak-check=full --error-exitcode=99 \
    "$ship/static-cmake/lookup" $args >/dev/null 2>"$ship/valgrind.txt"
  rc=$?
  set -e
  [ "$rc" -ne 99 ] || { cat "$ship/valgrind.txt" >&2; fail "leak: $args"; }
done
ship_expect "ssh                   22/tcp" "$static/bin/servdb" lookup \
  -d "$services" ssh

# The README's example, as it stands there.
awk '/^## Using the library/ {u = 1} u && /^```c$/ {c = 1; next}
     c && /^```$/ {exit} c' README.md > "$ship/readme.c"
[ -s "$ship/readme.c" ] || fail "README.md: no C example found"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$ship/readme.c" \
  $(PKG_CONFIG_PATH="$static/lib/pkgconfig" pkg-config --cflags --libs servdb) \
  -o "$ship/readme"
ship_expect "ssh 22/tcp" "$ship/readme" "$services"

# ship_confined ROOT... -- COMMAND...: runs COMMAND under strace, and fails
# unless every file and folder it made, changed or removed lies in a ROOT
# (mkdir -p tries each folder above a ROOT on its way: those aside).
ship_confined() {
  local roots=()
  while [ "$1" != -- ]; do roots+=("$1"); shift; done
  shift
  strace -f -qq -o "$ship/strace.txt" -e trace=%file "$@" >/dev/null ||
    fail "$* failed"
  python3 - "$ship/strace.txt" "${roots[@]}" <<'PY' ||
import os, re, sys
log, roots = sys.argv[1], [os.path.realpath(r) for r in sys.argv[2:]]
call = re.compile(r"^(?:\d+ +)?(\w+)\((.*)\) += ")
changes = {"mkdir", "mkdirat", "creat", "rename", "renameat", "renameat2",
           "link", "linkat", "symlink", "symlinkat", "unlink", "unlinkat",
           "rmdir", "chmod", "fchmodat", "chown", "lchown", "fchownat",
           "truncate", "utime", "utimes", "utimensat", "futimesat", "mknod",
           "mknodat", "setxattr", "lsetxattr", "removexattr"}
def inside(p, root):
    return p == root or p.startswith(root.rstrip("/") + "/")
bad = set()
for line in open(log, encoding="utf-8", errors="replace"):
    m = call.match(line)
    if not m:
        continue
    name, args = m.groups()
    writes = name in changes or (name in ("open", "openat") and
                                 re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", args))
    if not writes:
        continue
    paths = re.findall(r'"((?:[^"\\]|\\.)*)"', args)
    if name.startswith("symlink"):
        paths = paths[1:]  # the target is not written
    for p in filter(None, paths):  # mkdir("") names nothing
        p = os.path.normpath(os.path.join(os.getcwd(), p))
        if any(inside(p, r) for r in roots):
            continue
        if name.startswith("mkdir") and any(inside(r, p) for r in roots):
            continue
        bad.add(f"{name}: {p}")
print("\n".join(sorted(bad)), file=sys.stderr)
sys.exit(1 if bad else 0)
PY
    fail "$* wrote outside ${roots[*]}"
}

# A package's install (prefix /usr, DESTDIR) holds the database's folder,
# and an install of the same build with another prefix holds it under that
# prefix; neither writes anything elsewhere (the build folder aside, which
# gets install_manifest.txt).
cmake -S . -B build-ci-install-static -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
DESTDIR=$ship/stage ship_confined "$ship/stage" build-ci-install-static -- \
  cmake --install build-ci-install-static
[ -d "$ship/stage/var/lib/servdb" ] || fail "DESTDIR: no var/lib/servdb"
[ -x "$ship/stage/usr/bin/servdb" ] || fail "DESTDIR: no usr/bin/servdb"
ship_confined "$ship/elsewhere" build-ci-install-static -- \
  cmake --install build-ci-install-static --prefix "$ship/elsewhere"
[ -d "$ship/elsewhere/var/lib/servdb" ] || fail "--prefix: no var/lib/servdb"
[ -x "$ship/elsewhere/bin/servdb" ] || fail "--prefix: no bin/servdb"

# Shared and static from one configure, with the default locations moved
# into the prefix; the tests pass with it too (the command and most tests
# link the internal form).
shared=$ship/shared
ship_install shared "$shared" -DSERVDB_SHARED=ON -DSERVDB_BUILD_TESTS=ON \
  -DSERVDB_SERVICES_PATH="$shared/etc/services" \
  -DSERVDB_DATABASE_PATH="$shared/var/lib/servdb/services.cdb"
ctest --test-dir build-ci-install-shared -j "$jobs" >"$ship/ctest.txt" 2>&1 ||
  { cat "$ship/ctest.txt" >&2; fail "shared: ctest failed"; }
grep "tests passed" "$ship/ctest.txt"
[ -d "$shared/var/lib/servdb" ] || fail "shared: no database folder"
so=$shared/lib/libservdb.so
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
# Before 1.0 the minor version is part of the soname.
[ "$soname" = "libservdb.so.0.1" ] || fail "shared: soname '$soname'"
[ -L "$so" ] && [ -f "$shared/lib/$soname" ] || fail "shared: no $soname"
[ -f "$shared/lib/libservdb.a" ] || fail "shared: no static library"

# It exports exactly the names of lib/libc/net/servdb_names.def, in its
# version node, but the public names that its header does not declare,
# because the system's C library has its own of that spelling
# (SERVDB_UNPREFIXED_name 0): the check of the names_exported test.
NM=nm bash tests/names_test.sh exports lib/libc/net/servdb_names.def "$so" \
  "$shared/include/servdb/netdb.h" ||
  fail "libservdb.so exports other names than lib/libc/net/servdb_names.def"
got=$(nm -D --defined-only "$so" | awk '$2 != "A" {print $3}' | sort)
printf 'exported by %s:\n%s\n' "${so#"$ship"/}" "$got"

ship_example shared "$shared"
ship_header_check "$shared" "$ship/shared-calls"
export LD_LIBRARY_PATH=$shared/lib
"$ship/shared-calls" "$services" || fail "shared: public calls failed"
mkdir -p "$shared/etc"
cp "$services" "$shared/etc/services"
"$shared/bin/servdb" build >/dev/null || fail "shared: servdb build failed"
[ -f "$shared/var/lib/servdb/services.cdb" ] || fail "no default database"
# With the text gone, only the compiled database can answer.
rm "$shared/etc/services"
for prog in "$ship/shared-cmake/lookup" "$ship/shared-pc-lookup"; do
  readelf -d "$prog" | grep -q "NEEDED.*\\[$soname\\]" ||
    fail "$prog: does not use the shared libservdb"
  ship_expect "ssh 22/tcp" "$prog"
  ship_expect "ssh 22/tcp" "$prog" -f "$services"
done

# The version node keeps another library's getservbyname_r (a different
# signature) reaching it, though libservdb comes first in the search order.
cat > "$ship/foreign.c" <<'EOF'
int getservbyname_r(const char *n, const char *p, void *a, char *b,
                    unsigned long c, void **d) {
  (void)n, (void)p, (void)a, (void)b, (void)c, (void)d;
  return 42;
}
int foreign_user(void) { return getservbyname_r("", "", 0, 0, 0, 0); }
EOF
printf 'FOREIGN_1 { global: getservbyname_r; foreign_user; local: *; };\n' \
  > "$ship/foreign.map"
cat > "$ship/both.c" <<'EOF'
#include <servdb/netdb.h>
int foreign_user(void);
int main(void) {
  struct servent_data sd = {0};
  struct servent se;
  int ours = _getservbyname_r("ssh", "tcp", &se, &sd) != NULL;
  endservent_r(&sd);
  return ours && foreign_user() == 42 ? 0 : 1;
}
EOF
cc -shared -fPIC -Wl,--version-script="$ship/foreign.map" \
  -o "$ship/libforeign.so" "$ship/foreign.c"
cc -I"$shared/include" "$ship/both.c" -L"$shared/lib" -lservdb \
  -L"$ship" -lforeign -o "$ship/both"
cp "$services" "$shared/etc/services"
LD_LIBRARY_PATH=$shared/lib:$ship "$ship/both" ||
  fail "with libservdb first, another library's getservbyname_r is lost"
unset LD_LIBRARY_PATH

rm -rf "$ship" build-ci-install-static build-ci-install-shared
