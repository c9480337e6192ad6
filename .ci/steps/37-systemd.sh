# The rebuild units under a real systemd: servdb installed (cmake --install,
# the prefix /usr) into an overlay of this system, whose changes go to a
# tmpfs of a private mount namespace, servdb-rebuild.path enabled there,
# and that overlay booted with systemd-nspawn (no network, nothing
# registered with a host's systemd, in a control group of its own that is
# removed after). A service of that systemd (.ci/systemd/in-container.sh)
# edits /etc/services in place, in bursts, during a build and as it ends,
# by rename, and with the path unit stopped and started again, and checks
# that the database is current within a second of each last edit. This
# system's own systemd, if it runs one, is never used or changed.

command -v systemd-nspawn >/dev/null ||
  fail "no systemd-nspawn (package systemd-container)"
[ "$(id -u)" -eq 0 ] || fail "mounting the overlay and booting it need root"

sd=$(mktemp -d)
sd_groups=()
# The control groups (below) and the temporary folder, whatever happens.
sd_cleanup() {
  local g pid
  for g in "${sd_groups[@]}"; do
    [ -d "$g" ] || continue
    # Whatever the container left, when it was stopped by force.
    for pid in $(find "$g" -name cgroup.procs -exec cat {} + 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null || true
    done
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      find "$g" -depth -type d -exec rmdir {} + 2>/dev/null && break
      sleep 0.2
    done
    [ ! -d "$g" ] || echo "37-systemd: could not remove the control group $g" >&2
  done
  rm -rf "$sd"
}
trap sd_cleanup EXIT
sd_build=$PWD/build-ci-systemd
cmake -S . -B "$sd_build" -G Ninja -DSERVDB_WERROR=ON -DSERVDB_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$sd_build" -j "$jobs" >/dev/null

# nspawn splits the control group it runs in (the container's "payload"
# beside its own "supervisor"): a group of its own in each hierarchy that
# systemd uses here (the unified one, and the named v1 one of a hybrid
# layout), made for this run, that nspawn alone joins, and removed after.
while read -r mnt kind opts; do
  if [ "$kind" = cgroup2 ]; then
    own=$(sed -n 's/^0:://p' /proc/self/cgroup)
  elif [[ ,$opts, == *,name=systemd,* ]]; then
    own=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
  else
    continue
  fi
  [ -n "$own" ] || continue
  sd_groups+=("$mnt${own%/}/servdb-ci-systemd-$BASHPID")
done < <(findmnt -n -l -t cgroup2,cgroup -o TARGET,FSTYPE,OPTIONS)
[ ${#sd_groups[@]} -gt 0 ] || fail "no control group hierarchy of systemd here"
mkdir "${sd_groups[@]}" || fail "cannot make the control groups ${sd_groups[*]}"

# The units the container boots into: the path unit's target, and the test
# as a service whose end, success or failure, ends the container with its
# exit status.
mkdir "$sd/units" "$sd/ovl"
cat > "$sd/units/servdb-ci.target" <<'EOF'
[Unit]
Description=servdb CI: the rebuild units under test
Requires=sysinit.target paths.target servdb-ci.service
After=sysinit.target paths.target
EOF
cat > "$sd/units/servdb-ci.service" <<'EOF'
[Unit]
Description=servdb CI: edits of /etc/services
After=sysinit.target paths.target servdb-rebuild.path
SuccessAction=exit-force
FailureAction=exit-force

[Service]
Type=oneshot
ExecStart=/bin/bash /usr/local/libexec/servdb-ci/in-container.sh
StandardOutput=journal+console
StandardError=journal+console
SyslogIdentifier=servdb-ci
EOF

# /run is a tmpfs of the namespace too: nspawn keeps files of its own there.
start=$SECONDS
status=0
timeout -k 10 150 unshare -m --propagation private bash -euo pipefail -c '
  d=$1 build=$2 units=$3 payload=$4
  shift 4
  mount -t tmpfs -o mode=0755 servdb-ci /run
  mount -t tmpfs -o mode=0755 servdb-ci "$d"
  mkdir "$d/upper" "$d/work" "$d/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$d/upper,workdir=$d/work" "$d/root"
  [ "$(findmnt -n -o FSTYPE "$d/root")" = overlay ] || exit 98
  r=$d/root
  DESTDIR=$r cmake --install "$build" > /dev/null
  # No database yet: the first build, at boot, makes its folder too.
  rm -rf "$r/var/lib/servdb"
  mkdir -p "$r/etc/systemd/system/paths.target.wants" "$r/usr/local/libexec/servdb-ci"
  ln -sf /usr/lib/systemd/system/servdb-rebuild.path \
    "$r/etc/systemd/system/paths.target.wants/servdb-rebuild.path"
  cp "$units"/* "$r/etc/systemd/system/"
  cp "$payload" "$r/usr/local/libexec/servdb-ci/"
  for g in "$@"; do echo $$ > "$g/cgroup.procs"; done
  exec systemd-nspawn --quiet --keep-unit --register=no \
    --private-network --link-journal=no --console=read-only \
    --directory="$r" --boot -- systemd.unit=servdb-ci.target \
    systemd.show_status=no
' sd-overlay "$sd/ovl" "$sd_build" "$sd/units" .ci/systemd/in-container.sh \
  "${sd_groups[@]}" > "$sd/boot.log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || ! grep -q 'servdb-ci\[[0-9]*\]: servdb-ci: the units kept' "$sd/boot.log"; then
  cat "$sd/boot.log" >&2
  case $status in
    124 | 137) fail "the container did not finish within 150 s" ;;
    0) fail "the container ended without the test's last word" ;;
    *) fail "the container, or the test in it, failed (exit $status)" ;;
  esac
fi
sed -n 's/^servdb-ci\[[0-9]*\]: //p' "$sd/boot.log"
[ -z "$(ls -A "$sd/ovl")" ] || fail "the overlay's tmpfs outlived its namespace"
echo "booted, tested and powered off in $((SECONDS - start)) s"
