# servdb beside the system's C library: one configure installs both
# libraries; a shared library that calls the system's getservbyname_r keeps
# the system's answer in a program that links servdb (static and shared,
# through pkg-config and CMake); so does a program that calls the system's
# calls itself, also with -O3 -flto, and servdb's calls do not crash in a
# whole -O3 -flto build; the headers coexist with the system's; the
# libraries need the C library alone; nothing installed in /usr takes the
# path of a file that an installed package owns. Fixtures: .ci/system/,
# tests/clash_system.c.


sys=$(mktemp -d)
sys_build=build-ci-system
both=$sys/both
services=$sys/services
# servdb's answer for ssh differs from any system's.
printf 'ssh 2222/tcp\n' > "$services"
# The system's own answer, through its own lookup.
sys_port=$(getent services ssh/tcp | awk '{split($2, p, "/"); print p[1]}')
[ -n "$sys_port" ] || fail "getent services ssh/tcp: no answer"
sys_want="2222 $sys_port"

# Built with clang (30-install builds with the default compiler), whose
# link keeps any C++ runtime it is given.
cmake -S . -B "$sys_build" -G Ninja -DSERVDB_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSERVDB_BUILD_TESTS=OFF -DSERVDB_SHARED=ON -DCMAKE_INSTALL_PREFIX="$both" \
  -DSERVDB_SERVICES_PATH="$both/etc/services" \
  -DSERVDB_DATABASE_PATH="$both/var/lib/servdb/services.cdb" >/dev/null
cmake --build "$sys_build" -j "$jobs" >/dev/null
cmake --install "$sys_build" >/dev/null
libdir=$both/lib
[ -f "$libdir/libservdb.a" ] && [ -L "$libdir/libservdb.so" ] ||
  fail "one configure did not install both libraries"
# The same tree without the shared library, as a static-only install.
static=$sys/static
cp -a "$both" "$static"
rm -f "$static"/lib/libservdb.so*

# sys_run PROG: runs PROG over $services and checks both answers.
sys_run() {
  local got
  got=$(LD_LIBRARY_PATH=$sys/lib:$libdir "$1" "$services") ||
    fail "$1 exited $?"
  [ "$got" = "$sys_want" ] || fail "$1: printed '$got', not '$sys_want'" \
    "(servdb's port, then the system's)"
  # The program exports none of servdb's public names.
  got=$(nm -D --defined-only "$1" | awk '{print $NF}' |
        { grep -Fxf "$sys/public.txt" || true; }) || fail "nm -D $1 failed"
  [ -z "$got" ] || fail "$1 exports servdb's $got"
  got=$(sys_needs "$1")
  [[ ! $got =~ stdc\+\+|c\+\+|gcc_s ]] || fail "$1 needs $got"
}
# The public names, those of the list of exported names without an
# underscore.
sed -n 's/^SERVDB_PUBLIC_NAME(\(.*\))$/\1/p' lib/libc/net/servdb_names.def \
  > "$sys/public.txt"
[ -s "$sys/public.txt" ] || fail "no public names in servdb_names.def"
sys_needs() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | xargs; }

step "32-system: a shared library's getservbyname_r stays the system's"
mkdir -p "$sys/lib"
cc -shared -fPIC -Wall -Wextra -Werror -o "$sys/lib/libfoo.so" .ci/system/foo.c
for tree in static both; do
  prefix=$sys/$tree
  # shellcheck disable=SC2046  # pkg-config's flags are meant to split
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror .ci/system/main.c \
    -L"$sys/lib" -lfoo \
    $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs servdb) \
    -o "$sys/pc-$tree"
  sys_run "$sys/pc-$tree"
done
[[ $(sys_needs "$sys/pc-static") != *libservdb* ]] ||
  fail "pc-static: needs a shared libservdb"
[[ $(sys_needs "$sys/pc-both") == *libservdb* ]] ||
  fail "pc-both: does not use the shared libservdb"
for target in servdb::servdb_static servdb::servdb; do
  dir=$sys/cmake-${target#servdb::}
  cmake -S .ci/system -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="$both" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DSERVDB_TARGET="$target" \
    >/dev/null
  cmake --build "$dir" >/dev/null
  sys_run "$dir/main"
done
echo "servdb's answer and the system's ($sys_want): static and shared," \
  "through pkg-config and CMake"
# The system's Perl, embedded with its own link options (which export every
# symbol of the program), static and shared.
libperl=$(cc -print-file-name="$(perl -MConfig -e 'print $Config{libperl}')")
[ -f "$libperl" ] || fail "no $libperl (package libperl5.*)"
for tree in static both; do
  # shellcheck disable=SC2046
  cc .ci/system/perl.c $(perl -MExtUtils::Embed -e ccopts) \
    -I"$both/include" "$libperl" -Wl,-E \
    $(PKG_CONFIG_PATH="$sys/$tree/lib/pkgconfig" pkg-config --libs servdb) \
    -o "$sys/perl-$tree"
  got=$(LD_LIBRARY_PATH=$libdir "$sys/perl-$tree" "$services") ||
    fail "perl-$tree exited $?"
  [ "$got" = "$sys_port" ] || fail "perl-$tree: Perl's getservbyname" \
    "gave '$got', not '$sys_port'"
done
echo "an embedded Perl's getservbyname gives the system's $sys_port"

step "32-system: a program's own calls of the system's names stay the system's"
# tests/clash_system.c includes the system's <netdb.h> alone and calls its
# getservbyname_r, getservbyport_r and getservent_r; linked with servdb (the
# shared library loaded though unused), it must answer as getent does.
for tree in static both; do
  for opt in "-O2" "-O3 -flto"; do
    prog=$sys/clash-$tree-${opt##*-}
    # shellcheck disable=SC2046,SC2086  # pkg-config's flags and $opt split
    cc -std=gnu11 -Wall -Wextra -Werror $opt tests/clash_system.c \
      -Wl,--no-as-needed \
      $(PKG_CONFIG_PATH="$sys/$tree/lib/pkgconfig" pkg-config --libs servdb) \
      -o "$prog"
    kind=shared; [ "$tree" = both ] || kind=static
    LD_LIBRARY_PATH=$libdir bash tests/clash_test.sh "$prog" "$kind" \
      >/dev/null || fail "$prog: not the system's answers"
  done
done
# What the installed libraries define of the public names: those the
# installed header declares, and none that the system's C library has.
sed -n 's/^#define SERVDB_UNPREFIXED_\([a-z_]*\) 0$/\1/p' \
  "$both/include/servdb/netdb.h" > "$sys/system-names.txt"
got=$({ nm --defined-only "$libdir/libservdb.a"
        nm -D --defined-only "$libdir/libservdb.so"; } |
      awk 'NF == 3 {sub(/@.*/, "", $3); print $3}' |
      { grep -Fxf "$sys/system-names.txt" || true; } | sort -u | xargs)
[ -z "$got" ] || fail "the installed libraries define the system's $got"
echo "getent's answers, static and shared, -O2 and -O3 -flto; the libraries" \
  "leave $(xargs < "$sys/system-names.txt") to the system"

step "32-system: an -O3 -flto build, shared"
# The library too is built with link-time optimization: c_api_test calls
# servdb's names, and reached the system's getservbyname_r in this build.
lto_build=build-ci-lto
cmake -S . -B "$lto_build" -G Ninja -DSERVDB_WERROR=ON -DSERVDB_SHARED=ON \
  -DCMAKE_C_FLAGS="-O3 -flto" -DCMAKE_CXX_FLAGS="-O3 -flto" \
  -DCMAKE_EXE_LINKER_FLAGS=-flto -DCMAKE_SHARED_LINKER_FLAGS=-flto >/dev/null
lto_tests=$(ctest --test-dir "$lto_build" -N -R '^(c_api_test|clash_system)' |
            sed -n 's/^ *Test *#[0-9]*: //p')
[ "$(wc -w <<< "$lto_tests")" -ge 7 ] ||
  fail "$lto_build: too few of the tests: $lto_tests"
# shellcheck disable=SC2086  # one target a word
cmake --build "$lto_build" -j "$jobs" --target $lto_tests >/dev/null
ctest --test-dir "$lto_build" --output-on-failure -R '^(c_api_test|clash_system)' \
  > "$sys/lto.txt" 2>&1 || { cat "$sys/lto.txt" >&2; fail "$lto_build"; }
grep "tests passed" "$sys/lto.txt"
rm -rf "$lto_build"

step "32-system: <netdb.h> and <servdb/netdb.h>, both orders"
for cc in gcc clang; do
  case $cc in gcc) cxx=g++ ;; clang) cxx=clang++ ;; esac
  for order in 1 2; do
    for mode in "$cc -std=c11 -D_POSIX_C_SOURCE=200809L" "$cc -std=gnu11" \
                "$cxx -std=c++17 -x c++"; do
      out=$sys/coexist-$cc-$order
      # shellcheck disable=SC2086  # $mode is a command and its options
      $mode -Wall -Wextra -Wpedantic -Werror -DORDER=$order \
        -I"$both/include" .ci/system/coexist.c -x none \
        "$libdir/libservdb.a" -o "$out" ||
        fail "$mode, order $order: does not compile"
      got=$("$out" "$services") || fail "$out exited $?"
      [ "$got" = "$sys_want" ] || fail "$mode, order $order: '$got'"
    done
  done
done
echo "compiled clean and answered: gcc, clang; C11, GNU C11, C++17"

step "32-system: the libraries need the C library alone"
libc=$(cc -print-file-name=libc.so.6)
nm -D --defined-only "$libc" | awk '{print $NF}' | sed 's/@.*//' |
  sort -u > "$sys/libc.txt"
[ -s "$sys/libc.txt" ] || fail "no symbols in $libc"
# The archive: what its objects need and do not define themselves.
nm -u "$libdir/libservdb.a" | awk 'NF == 2 {print $2}' | sort -u \
  > "$sys/archive-u.txt"
nm --defined-only "$libdir/libservdb.a" | awk 'NF == 3 {print $3}' |
  sort -u > "$sys/archive-def.txt"
comm -23 "$sys/archive-u.txt" "$sys/archive-def.txt" > "$sys/archive-need.txt"
# The shared library; the weak references of the compiler's start files
# (transactional memory, profiling) stay unresolved unless those are loaded.
nm -D -u "$libdir/libservdb.so" | awk '{print $NF}' | sed 's/@.*//' |
  grep -Evx '_ITM_(de)?registerTMCloneTable|__gmon_start__' | sort -u \
  > "$sys/shared-need.txt"
for f in archive-need shared-need; do
  extra=$(comm -23 "$sys/$f.txt" "$sys/libc.txt")
  [ -z "$extra" ] || fail "$f: not the C library's: $extra"
done
needed=$(sys_needs "$libdir/libservdb.so")
[ "$needed" = "libc.so.6" ] || fail "libservdb.so needs: $needed"
echo "C-library symbols only: $(wc -l < "$sys/archive-need.txt") in the" \
  "archive, $(wc -l < "$sys/shared-need.txt") in the shared library"
# The example, linked by the C compiler alone, static and shared.
cc -std=c11 -Wall -Wextra -Wpedantic -Werror examples/lookup.c \
  -I"$both/include" "$libdir/libservdb.a" -o "$sys/lookup-static"
cc -std=c11 -Wall -Wextra -Wpedantic -Werror examples/lookup.c \
  -I"$both/include" -L"$libdir" -lservdb -o "$sys/lookup-shared"
for prog in "$sys/lookup-static" "$sys/lookup-shared"; do
  needed=$(sys_needs "$prog")
  [[ ! $needed =~ stdc\+\+|c\+\+|gcc_s ]] || fail "$prog needs $needed"
  got=$(LD_LIBRARY_PATH=$libdir "$prog" -f examples/services ssh) ||
    fail "$prog exited $?"
  [ "$got" = "ssh 22/tcp" ] || fail "$prog: '$got'"
done
echo "examples/lookup.c linked with cc alone, static and shared"

step "32-system: manual pages"
man3=$both/share/man/man3
# The configured locations, not the defaults.
grep -q "$both/var/lib/servdb/services.cdb" "$man3/getservbyname_r.3servdb" ||
  fail "getservbyname_r.3servdb: no configured database path"
for p in "$man3/getservbyname_r.3servdb" "$both"/share/man/man[15]/*; do
  got=$(grep -E '/var/lib/servdb/services\.cdb|/etc/services[^.]' "$p" |
        grep -v "$both" || true)
  [ -z "$got" ] || fail "$p names a default location: $got"
done
sys_lint=$(for p in "$man3"/*.3servdb "$both"/share/man/man[15]/*; do
             mandoc -Tlint -W all "$p" 2>&1; done)
[ -z "$sys_lint" ] || { echo "$sys_lint" >&2; fail "pages have warnings"; }
for name in getservbyname_r servent_open endservent_r; do
  MANPATH=$both/share/man man -w 3servdb "$name" | grep -q "\.3servdb$" ||
    fail "man 3servdb $name: not found"
done
echo "man 3servdb finds the pages; they show the configured locations"

step "32-system: an install in /usr owns no path of an installed package"
cmake -S . -B "$sys_build" -DCMAKE_INSTALL_PREFIX=/usr \
  -DSERVDB_SERVICES_PATH=/etc/services \
  -DSERVDB_DATABASE_PATH=/var/lib/servdb/services.cdb >/dev/null
cmake --build "$sys_build" -j "$jobs" >/dev/null
DESTDIR=$sys/stage cmake --install "$sys_build" >/dev/null
pcdir=$(dirname "$(find "$sys/stage/usr" -name servdb.pc)")
# Without the help of a pkg-config that drops the system folders itself.
got=$(PKG_CONFIG_PATH=$pcdir PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 \
      PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg-config --cflags --libs servdb | xargs)
[ "$got" = "-lservdb" ] || fail "servdb.pc in /usr gives '$got'"
sys_owned=0
while IFS= read -r f; do
  path=${f#"$sys/stage"}
  # A package's manual pages are compressed.
  for p in "$path" "$path.gz"; do
    case $p in *.gz) [[ $path == /usr/share/man/* ]] || continue ;; esac
    if dpkg -S "$p" >/dev/null 2>&1; then
      echo "$p: $(dpkg -S "$p" 2>/dev/null | head -n 1)" >&2
      sys_owned=$((sys_owned + 1))
    fi
  done
done < <(find "$sys/stage/usr" \( -type f -o -type l \))
[ "$sys_owned" -eq 0 ] || fail "$sys_owned installed paths are a package's"
echo "$(find "$sys/stage/usr" \( -type f -o -type l \) | wc -l) paths in" \
  "/usr, none owned by a package; servdb.pc gives '$got'"

rm -rf "$sys" "$sys_build"
