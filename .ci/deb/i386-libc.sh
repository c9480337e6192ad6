#!/bin/bash
# Run by overlay.sh as `i386-libc.sh CACHE` inside the chroot of an overlay
# of the system, never on the system itself: adds the i386 architecture and
# installs libc6:i386, with whatever it takes along (and whatever amd64
# package apt upgrades to match: a Multi-Arch: same package has one version
# in every architecture).
#
# CACHE holds the .deb files that the last fetch installed, a copy of a
# folder that the step keeps on the host between runs. CI reaches the
# registry only when those files cannot do: a run where everything it needs
# is already on the machine must not depend on the registry being up, nor
# wait for it. They are installed with dpkg alone when they fit this system:
# none older than the package it would replace, and each Multi-Arch: same
# one at the version its other architectures will have. Otherwise (no
# cache, a host upgraded since, or dpkg failing on them) apt fetches as on
# the first run, and CACHE is filled anew with the files of what was
# installed (emptied where they cannot all be had), with a file .renewed
# that tells the step to take it back to the host.
set -euo pipefail
cache=$1
fail() { echo "36-deb, in the overlay: libc6:i386: $*" >&2; exit 1; }
[ "$(stat -f -c %T /)" = overlayfs ] || fail "/ is not the overlay"

# installed: each installed package as NAME:ARCH VERSION, sorted.
installed() {
  dpkg-query -W -f='${db:Status-Abbrev}${Package}:${Architecture} ${Version}\n' |
    sed -n 's/^ii //p' | sort
}
# deb_id FILE: the package in FILE as NAME:ARCH VERSION MULTI-ARCH.
deb_id() {
  dpkg-deb --show --showformat='${Package}:${Architecture} ${Version} ${Multi-Arch}\n' "$1"
}

# fits: the cached files install over this system as they are; if not,
# prints why.
fits() {
  local -A now=() next=() same=()
  local f id v m have other after
  local debs=("$cache"/*.deb)
  [ -e "${debs[0]}" ] || { echo "no cached packages"; return 1; }
  while read -r id v; do now[$id]=$v; done < <(installed)
  for f in "${debs[@]}"; do
    read -r id v m < <(deb_id "$f" 2>/dev/null) || { echo "${f##*/}: not a package"; return 1; }
    next[$id]=$v
    [ "$m" != same ] || same[$id]=1
    have=${now[$id]:-}
    if [ -n "$have" ] && dpkg --compare-versions "$have" gt "$v"; then
      echo "$id $v cached, $have installed"
      return 1
    fi
  done
  [ -n "${next[libc6:i386]:-}" ] || { echo "no libc6:i386 cached"; return 1; }
  for id in "${!same[@]}"; do
    for other in "${!now[@]}" "${!next[@]}"; do
      [ "${other%:*}" = "${id%:*}" ] || continue
      after=${next[$other]:-${now[$other]}}
      [ "$after" = "${next[$id]}" ] ||
        { echo "$id ${next[$id]} cached, $other $after"; return 1; }
    done
  done
}

installed > /tmp/i386-libc.before
dpkg --add-architecture i386
broken=no
if why=$(fits); then
  if dpkg -i "$cache"/*.deb > /tmp/i386-libc.log 2>&1; then
    echo "libc6:i386 from the cached packages, $(printf '%s\n' "$cache"/*.deb | wc -l) files, in $SECONDS s"
    exit 0
  fi
  tail -n 20 /tmp/i386-libc.log
  why="dpkg -i on the cached packages failed" broken=yes
fi
echo "libc6:i386 from the registry: $why"

archives=/tmp/i386-libc.archives
mkdir -p "$archives/partial"
apt_get() {
  apt-get -y -q --no-install-recommends -o "Dir::Cache::archives=$archives" "$@" \
    > /tmp/i386-libc.log 2>&1 || { cat /tmp/i386-libc.log >&2; fail "apt-get $* failed"; }
}
apt_get update
# (What a failed dpkg -i left half installed is completed first.)
[ "$broken" = no ] || apt_get -f install
apt_get install libc6:i386

# The cache anew: a file for each package installed or upgraded here, from
# what apt fetched or what the cache had.
declare -A file=()
for f in "$archives"/*.deb "$cache"/*.deb; do
  [ -e "$f" ] || continue
  read -r id v _ < <(deb_id "$f" 2>/dev/null) || continue
  file["$id $v"]=$f
done
rm -rf /tmp/i386-libc.renewed
mkdir /tmp/i386-libc.renewed
while read -r line; do
  if [ -z "${file[$line]:-}" ]; then
    echo "libc6:i386: no file for $line: the cache is dropped"
    rm -f /tmp/i386-libc.renewed/*.deb
    break
  fi
  cp "${file[$line]}" /tmp/i386-libc.renewed/
done < <(comm -13 /tmp/i386-libc.before <(installed))
find "$cache" -mindepth 1 -delete
cp -r /tmp/i386-libc.renewed/. "$cache/"
touch "$cache/.renewed"
echo "libc6:i386 installed in $SECONDS s; $(find "$cache" -name '*.deb' | wc -l) files to keep"
