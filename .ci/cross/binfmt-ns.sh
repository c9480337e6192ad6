#!/usr/bin/env bash
# binfmt-ns.sh TRIPLET COMMAND [ARG]...: runs COMMAND in a user and mount
# namespace of its own in which the kernel hands every program of the
# target TRIPLET (s390x-linux-gnu, i686-linux-gnu, aarch64-linux-gnu,
# arm-linux-gnueabihf, powerpc-linux-gnu) to qemu-user, with the target's
# loader and libraries from /usr/TRIPLET: a test that starts the target's
# servdb, and that servdb, run as on the target. The binfmt_misc instance
# is the namespace's own (Linux 6.7 and later); the host's registrations are
# never read or changed.
# SERVDB_CROSS_DIR (default build-cross) holds the interpreter it builds.
set -euo pipefail

triplet=$1; shift
# Per target: qemu, and the ELF header bytes that pick its programs out:
# e_ident's class and data, then e_type and e_machine in the target's byte
# order (the type's mask takes executables and shared objects, 2 and 3).
case $triplet in
  s390x-linux-gnu)
    qemu=qemu-s390x; ident='\x02\x02'; type_machine='\x00\x02\x00\x16'
    type_mask='\xff\xfe' ;;
  i686-linux-gnu)
    qemu=qemu-i386; ident='\x01\x01'; type_machine='\x02\x00\x03\x00'
    type_mask='\xfe\xff' ;;
  aarch64-linux-gnu)
    qemu=qemu-aarch64; ident='\x02\x01'; type_machine='\x02\x00\xb7\x00'
    type_mask='\xfe\xff' ;;
  arm-linux-gnueabihf)
    qemu=qemu-arm; ident='\x01\x01'; type_machine='\x02\x00\x28\x00'
    type_mask='\xfe\xff' ;;
  powerpc-linux-gnu)
    qemu=qemu-ppc; ident='\x01\x02'; type_machine='\x00\x02\x00\x14'
    type_mask='\xff\xfe' ;;
  *) echo "binfmt-ns.sh: unknown target $triplet" >&2; exit 1 ;;
esac

if [ "${SERVDB_BINFMT_NS:-}" != "$triplet" ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  dir=${SERVDB_CROSS_DIR:-build-cross}
  mkdir -p "$dir"
  interp=$(cd "$dir" && pwd)/qemu-binfmt
  if [ ! -x "$interp" ] || [ "$here/qemu-binfmt.c" -nt "$interp" ]; then
    cc -static -O2 -Wall -Wextra -o "$interp" "$here/qemu-binfmt.c"
  fi
  SERVDB_QEMU=$(command -v "$qemu") ||
    { echo "binfmt-ns.sh: $qemu not found (apt-get install qemu-user)" >&2; exit 1; }
  export SERVDB_QEMU SERVDB_BINFMT_INTERP=$interp SERVDB_BINFMT_NS=$triplet
  exec unshare --user --map-root-user --mount --propagation private \
    "$0" "$triplet" "$@"
fi

mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || {
  echo "binfmt-ns.sh: cannot mount binfmt_misc in a user namespace" \
       "(Linux 6.7 or later is needed)" >&2
  exit 1
}
magic="\\x7fELF$ident\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00$type_machine"
mask="\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff$type_mask\\xff\\xff"
# P: the program's own argv[0] reaches the interpreter (qemu -0).
printf '%s' ":servdb-$triplet:M::$magic:$mask:$SERVDB_BINFMT_INTERP:P" \
  > /proc/sys/fs/binfmt_misc/register
export QEMU_LD_PREFIX=/usr/$triplet
unset SERVDB_BINFMT_NS SERVDB_BINFMT_INTERP
exec "$@"
