# The systemd units that rebuild the database (the path unit, the service
# it starts, and the check that service starts as it ends): where they
# install (a package's DESTDIR install under /usr/local, then /usr; a
# prefix of its own with the default locations moved into it; the unit
# folder given; none with -DSERVDB_SYSTEMD=OFF), that they name the
# installed command and the services file, are not enabled by an install,
# pass `systemd-analyze verify` without a warning, and that the service's
# commands, run as it runs them, compile the services file into the
# database's missing folder; that `systemd-analyze security` rates both
# services 2.0 or better; and that configure and install warn of a unit
# folder outside systemd's search path.

units=$(mktemp -d)
units_build=build-ci-units
unit_names=(servdb-rebuild.path servdb-rebuild.service servdb-rebuild-check.service)
rm -rf "$units_build"

# units_line FILE KEY: the values of KEY= in FILE, one a line.
units_line() { sed -n "s/^$2=//p" "$1"; }

# units_expect FILE KEY VALUE: FILE has exactly one KEY=, and it is VALUE.
units_expect() {
  local got
  got=$(units_line "$1" "$2")
  [ "$got" = "$3" ] || fail "$1: $2='$got', not '$3'"
}

# units_check ROOT UNITDIR PREFIX SERVICES DATABASE: the units installed in
# ROOT/UNITDIR for a build of the given prefix and default locations.
units_check() {
  local root=$1 dir=$1$2 prefix=$3 services=$4 database=$5 u
  for u in "${unit_names[@]}"; do
    [ -f "$dir/$u" ] || fail "$dir/$u not installed"
  done
  local path=$dir/servdb-rebuild.path service=$dir/servdb-rebuild.service
  local check=$dir/servdb-rebuild-check.service
  [ -x "$root$prefix/bin/servdb" ] || fail "no $root$prefix/bin/servdb"
  units_expect "$service" ExecStart "$prefix/bin/servdb build --quiet --until-current"
  # However often the file changes, no unit gives up.
  units_expect "$service" StartLimitIntervalSec 0
  units_expect "$check" StartLimitIntervalSec 0
  units_expect "$path" TriggerLimitIntervalSec 0
  units_expect "$service" Type oneshot
  units_expect "$service" ProtectSystem strict
  # The command does nothing while the file is missing; a condition would
  # skip the service, and the check after it, as the file comes back.
  ! grep -q '^Condition' "$service" || fail "$service: a condition"
  # The check runs after the rebuild, never beside it, and runs what it
  # runs in the same sandbox (a stop by the rebuild is no failure).
  units_expect "$service" OnSuccess servdb-rebuild-check.service
  units_expect "$check" Conflicts servdb-rebuild.service
  units_expect "$check" SuccessExitStatus SIGTERM
  diff <(sed -n '/^\[Service\]/,$p' "$service" | grep -v '^#') \
    <(sed -n '/^\[Service\]/,$p' "$check" | grep -v '^#\|^SuccessExitStatus=') >&2 ||
    fail "$check: another [Service] than $service's"
  units_expect "$path" PathChanged "$services"
  units_expect "$path" Unit servdb-rebuild.service
  # A change made while the path unit was stopped: one build when it starts.
  units_expect "$path" Wants servdb-rebuild.service
  units_expect "$path" WantedBy paths.target
  # The database's folder is writable in the sandbox, and made when missing.
  local folder=${database%/*}
  if [[ $folder == /var/lib/* ]]; then
    units_expect "$service" StateDirectory "${folder#/var/lib/}"
  else
    units_expect "$service" ReadWritePaths "-$folder"
    units_expect "$service" ExecStartPre "+/bin/mkdir -p -m 0755 $folder"
  fi
  # Installed, never enabled: nothing links to them.
  [ -z "$(find "${root:-$prefix}" -path '*.wants*' -o -path '*.requires*')" ] ||
    fail "${root:-$prefix}: an install enabled a unit"
}

# units_verify [--root=ROOT] UNIT...: systemd-analyze verify, which must
# print nothing at all (it warns of an unknown directive, and goes on).
units_verify() {
  local out
  if ! out=$(systemd-analyze verify --man=no --generators=no "$@" 2>&1) ||
     [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    fail "systemd-analyze verify $*"
  fi
}

# units_score UNIT: `systemd-analyze security` rates it "OK" (2.0) or better.
units_score() {
  local out score
  out=$(systemd-analyze security --offline=yes "$1" 2>&1) ||
    { printf '%s\n' "$out" >&2; fail "systemd-analyze security $1"; }
  score=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*$/\1/p' <<<"$out")
  awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' ||
    { printf '%s\n' "$out" >&2; fail "$1: exposure '$score', above 2.0"; }
  echo "systemd-analyze security: $score for $1"
}

# systemd-analyze verify can run here when it passes a unit known good.
can_verify=no
if command -v systemd-analyze >/dev/null; then
  printf '[Service]\nType=oneshot\nExecStart=/bin/true\n' > "$units/probe.service"
  if out=$(systemd-analyze verify --man=no --generators=no \
             "$units/probe.service" 2>&1) && [ -z "$out" ]; then
    can_verify=yes
  else
    echo "33-units: systemd-analyze verify fails on a known-good unit" \
      "here, so the units are not verified: $out"
  fi
else
  echo "33-units: no systemd-analyze here: the units are checked, not verified"
fi

# A package, staged with DESTDIR: the default prefix, then /usr given to the
# same build folder (the units follow the prefix). `verify --root` needs the
# system's own units beside ours (sysinit.target and the rest).
# units_package PREFIX: installs into $units/stage-PREFIX, checks, verifies.
units_package() {
  local prefix=$1 stage=$units/stage${1//\//-}
  cmake -S . -B "$units_build" -G Ninja -DSERVDB_WERROR=ON \
    -DSERVDB_BUILD_TESTS=OFF "${@:2}" >/dev/null
  cmake --build "$units_build" -j "$jobs" >/dev/null
  DESTDIR=$stage cmake --install "$units_build" >/dev/null
  units_check "$stage" "$prefix/lib/systemd/system" "$prefix" /etc/services \
    /var/lib/servdb/services.cdb
  if [ "$can_verify" = yes ]; then
    local vroot=$units/vroot
    rm -rf "$vroot"
    cp -a "$stage" "$vroot"
    mkdir -p "$vroot/usr/lib/systemd/system"
    cp -an /usr/lib/systemd/system/. "$vroot/usr/lib/systemd/system/"
    units_verify --root="$vroot" "${unit_names[@]/#/$prefix/lib/systemd/system/}"
  fi
  units_score "$stage$prefix/lib/systemd/system/servdb-rebuild.service"
  units_score "$stage$prefix/lib/systemd/system/servdb-rebuild-check.service"
  echo "units for the prefix $prefix: installed and checked"
}
units_package /usr/local
units_package /usr -DCMAKE_INSTALL_PREFIX=/usr

# The unit folder given.
cmake -S . -B "$units_build" -DSERVDB_SYSTEMD_UNITDIR=/lib/systemd/system \
  >/dev/null
DESTDIR=$units/stage-unitdir cmake --install "$units_build" >/dev/null
units_check "$units/stage-unitdir" /lib/systemd/system /usr /etc/services \
  /var/lib/servdb/services.cdb
# And none at all.
cmake -S . -B "$units_build" -DSERVDB_SYSTEMD=OFF >/dev/null
DESTDIR=$units/stage-off cmake --install "$units_build" >/dev/null
[ -z "$(find "$units/stage-off" -name 'servdb-rebuild.*')" ] ||
  fail "-DSERVDB_SYSTEMD=OFF installed units"

# A prefix of its own, in a temporary folder, with the default locations in
# it: the units name real files, so verify checks them without a root.
# (Its unit folder is outside systemd's search path, and configure and
# install say so, as checked below: their warnings are not shown here.)
own=$units/own
out=$(cmake -S . -B "$units_build" -DSERVDB_SYSTEMD=ON -DSERVDB_SYSTEMD_UNITDIR= \
        -DCMAKE_INSTALL_PREFIX="$own" -DSERVDB_SERVICES_PATH="$own/etc/services" \
        -DSERVDB_DATABASE_PATH="$own/var/db/servdb/services.cdb" 2>&1) ||
  fail "configure: $out"
cmake --build "$units_build" -j "$jobs" >/dev/null
out=$(cmake --install "$units_build" 2>&1) || fail "install: $out"
units_check "" "$own/lib/systemd/system" "$own" "$own/etc/services" \
  "$own/var/db/servdb/services.cdb"
# Installed elsewhere with --prefix, they follow, as the other files do.
out=$(cmake --install "$units_build" --prefix "$units/moved" 2>&1) ||
  fail "install --prefix: $out"
for u in "${unit_names[@]}"; do
  [ -f "$units/moved/lib/systemd/system/$u" ] ||
    fail "cmake --install --prefix: $u not under the prefix"
done
# Under /tmp, a private /tmp would hide the service's own files.
no_line '^PrivateTmp=' "$own/lib/systemd/system/servdb-rebuild.service" ||
  fail "PrivateTmp= in a service whose files lie in /tmp"
if [ "$can_verify" = yes ]; then
  units_verify "${unit_names[@]/#/$own/lib/systemd/system/}"
  echo "systemd-analyze verify: the units pass, as installed"
fi

# The service's commands, in order, as it runs them: those marked '+' as
# they are, the others in a sandbox where, as with ProtectSystem=strict and
# ReadWritePaths=-FOLDER, the file system that holds the prefix is read-only
# but the database's folder, when it exists (a private mount namespace);
# with no network and a System V IPC of their own; and, as with
# CapabilityBoundingSet= and NoNewPrivileges=yes, as root with no capability
# at all, under UMask=0077 (where namespaces cannot be made, the commands
# run without them). Twice: into the missing folder, then over the
# database, after a change. Silently.
units_unit=$own/lib/systemd/system/servdb-rebuild.service
units_rw=$(units_line "$units_unit" ReadWritePaths)
units_rw=${units_rw#-}
units_ro=$(findmnt -n -o TARGET -T "$own")
units_expect "$units_unit" CapabilityBoundingSet ""
units_expect "$units_unit" UMask 0077
units_expect "$units_unit" PrivateNetwork yes
if unshare -m -n -i --propagation private true 2>/dev/null; then
  units_sandbox() {
    unshare -m -n -i --propagation private sh -c '
      if [ -d "$1" ]; then mount --bind "$1" "$1" || exit 99; fi
      mount -o remount,bind,ro "$2" || exit 99
      [ ! -w "$2" ] || exit 99
      umask 0077
      exec setpriv --no-new-privs --bounding-set=-all --inh-caps=-all \
        sh -c "$3"' sh "$units_rw" "$units_ro" "$1"
  }
  # The sandbox holds: no capability is left in it.
  [ "$(units_sandbox 'grep "^CapEff:" /proc/self/status' | tr -d ' \t')" = \
    CapEff:0000000000000000 ] || fail "the sandbox keeps capabilities"
else
  echo "33-units: no namespaces here: the service's commands run" \
    "without the read-only file system and as root as it is"
  units_sandbox() { sh -c "$1"; }
fi
mkdir -p "$own/etc"
cp examples/services "$own/etc/services"
rm -rf "$own/var/db"
for run in "into the missing folder" "over the database"; do
  while read -r cmd; do
    if [[ $cmd == +* ]]; then
      out=$(sh -c "${cmd#+}" 2>&1)
    else
      out=$(units_sandbox "$cmd" 2>&1)
    fi || fail "$run: '$cmd' failed: $out"
    [ -z "$out" ] || fail "$run: '$cmd' printed: $out"
  done < <(units_line "$units_unit" ExecStartPre; units_line "$units_unit" ExecStart)
  [ -f "$own/var/db/servdb/services.cdb" ] ||
    fail "$run: the service's commands wrote no database"
  [ "$(stat -c %a "$own/var/db/servdb/services.cdb")" = 644 ] ||
    fail "$run: the database is not readable by all (UMask=0077)"
  got=$("$own/bin/servdb" lookup -d "$own/var/db/servdb/services.cdb" ssh/tcp)
  [[ $got == ssh*22/tcp* ]] || fail "$run: the database answers '$got'"
  [ "$("$own/bin/servdb" status | cut -d: -f1)" = current ] ||
    fail "$run: servdb status: $("$own/bin/servdb" status)"
  echo "the service's commands build the database $run"
  printf 'rebuilt 9999/tcp\n' >> "$own/etc/services"
done

# The system calls of the build, traced (a stale temporary to clear and a
# changed source included), all pass the unit's SystemCallFilter= lines
# (each an allow list, or with "~" a deny list). None opens a socket
# (RestrictAddressFamilies=none) or maps memory writable and executable
# (MemoryDenyWriteExecute=yes).
units_expect "$units_unit" RestrictAddressFamilies none
units_expect "$units_unit" MemoryDenyWriteExecute yes
# units_calls NAME...: the system calls that the names and groups stand for.
units_calls() {
  local g
  for g in "$@"; do
    if [[ $g == @* ]]; then
      systemd-analyze syscall-filter "$g" |
        awk 'NR > 1 && $1 !~ /^#/ && $1 != "" {print $1}' |
        while read -r g; do units_calls "$g"; done
    else
      echo "$g"
    fi
  done
}
if command -v strace >/dev/null && command -v systemd-analyze >/dev/null; then
  : > "$own/var/db/servdb/.services.cdb.stale1"
  printf 'traced 9998/tcp\n' >> "$own/etc/services"
  # shellcheck disable=SC2046  # the ExecStart line is split as systemd splits it
  strace -f -qq -o "$units/trace.txt" $(units_line "$units_unit" ExecStart) ||
    fail "the traced build failed"
  calls=$(sed -E 's/^[0-9]+ +//; s/^([a-z0-9_]+)\(.*/\1/; t; d' "$units/trace.txt" | sort -u)
  [ -n "$(units_line "$units_unit" SystemCallFilter)" ] || fail "no SystemCallFilter="
  while read -r filter; do
    # shellcheck disable=SC2086  # a filter line is a list of names
    if [[ $filter == ~* ]]; then
      denied=$(units_calls ${filter#\~} | sort -u)
      for c in $calls; do
        ! grep -qxF "$c" <<<"$denied" || fail "the build calls $c, denied by ~${filter#\~}"
      done
    else
      allowed=$(units_calls $filter | sort -u)
      [ "$(wc -l <<<"$allowed")" -gt 20 ] || fail "syscall-filter: too few calls in $filter"
      for c in $calls; do
        grep -qxF "$c" <<<"$allowed" || fail "the build calls $c, outside $filter"
      done
    fi
  done < <(units_line "$units_unit" SystemCallFilter)
  no_line -E '^[0-9]+ +socket\(' "$units/trace.txt" || fail "the build opens a socket"
  no_line -E '(mmap|mprotect)\(.*PROT_WRITE\|PROT_EXEC|PROT_EXEC\|PROT_WRITE' "$units/trace.txt" ||
    fail "the build maps memory writable and executable"
  echo "the build's $(wc -w <<<"$calls") system calls pass the unit's filter:" $calls
else
  echo "33-units: no strace here: the build's system calls are not checked"
fi

# A unit folder outside systemd's search path: configure says so and names
# the option, and so does an install into such a prefix; the search path's
# own folders pass silently.
units_warns() { grep -q -- '-DSERVDB_SYSTEMD_UNITDIR=' <<<"$1"; }
out=$(cmake -S . -B "$units_build-warn" -DSERVDB_BUILD_TESTS=OFF \
        -DCMAKE_INSTALL_PREFIX=/opt/servdb 2>&1) || fail "configure: $out"
units_warns "$out" || fail "configure for /opt/servdb: no word of the unit folder"
for args in "-DCMAKE_INSTALL_PREFIX=/usr" "-DCMAKE_INSTALL_PREFIX=/usr/local" \
            "-DSERVDB_SYSTEMD_UNITDIR=/etc/systemd/system/"; do
  # shellcheck disable=SC2086  # $args is one option
  out=$(cmake -S . -B "$units_build-warn" -DCMAKE_INSTALL_PREFIX=/opt/servdb \
          -DSERVDB_SYSTEMD_UNITDIR= $args 2>&1) || fail "configure: $out"
  ! units_warns "$out" || fail "configure with $args warned: $out"
done
cmake -S . -B "$units_build-warn" -DCMAKE_INSTALL_PREFIX=/usr -DSERVDB_SYSTEMD_UNITDIR= \
  >/dev/null
cmake --build "$units_build-warn" -j "$jobs" >/dev/null
# (Staged: an install of this build writes /var/lib/servdb, whatever the prefix.)
out=$(DESTDIR=$units/warn cmake --install "$units_build-warn" --prefix /opt/moved 2>&1)
units_warns "$out" || fail "cmake --install --prefix /opt/moved: no word"
out=$(DESTDIR=$units/warn-stage cmake --install "$units_build-warn" 2>&1)
! units_warns "$out" || fail "a DESTDIR install into /usr warned: $out"
rm -rf "$units_build-warn"
echo "configure and install name -DSERVDB_SYSTEMD_UNITDIR for a folder systemd does not read"

# Paths as a unit file must spell them: '%' (a specifier) doubled, '$' too
# on an Exec line; one that a unit cannot name plainly is refused.
odd=/srv/servdb%n\$HOME
cmake -S . -B "$units_build-odd" -DSERVDB_BUILD_TESTS=OFF \
  -DSERVDB_DATABASE_PATH="$odd/services.cdb" >/dev/null
odd_unit=$units_build-odd/systemd/servdb-rebuild.service
units_expect "$odd_unit" ReadWritePaths "-/srv/servdb%%n\$HOME"
units_expect "$odd_unit" ExecStartPre "+/bin/mkdir -p -m 0755 /srv/servdb%%n\$\$HOME"
units_expect "$odd_unit" Description \
  "Compile /etc/services into /srv/servdb%%n\$HOME/services.cdb"
for bad in "/srv/servdb db" "/srv/servdb\\x" "srv/servdb"; do
  if cmake -S . -B "$units_build-odd" -DSERVDB_DATABASE_PATH="$bad/services.cdb" \
       >/dev/null 2>&1; then
    fail "configure took the database path '$bad/services.cdb' for a unit"
  fi
done
echo "unit files spell odd paths escaped, and refuse the ones they cannot name"

rm -rf "$units" "$units_build" "$units_build-odd"
