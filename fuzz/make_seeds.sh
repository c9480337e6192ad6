#!/usr/bin/env bash
# Regenerates the seeds of the database and record targets from the text
# seeds in fuzz/corpus/build, with the servdb command of a build:
#   fuzz/make_seeds.sh build-rel/tools/servdb/servdb
# Run it again whenever the format changes. cdb/old-format-v1 and
# cdb/old-format-v2 are kept as they are: databases of earlier versions,
# which the reader must refuse.
set -euo pipefail
servdb=$(realpath "$1")
cd "$(dirname "$0")/corpus"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
: > "$tmp/empty"
for src in build/* "$tmp/empty"; do
  "$servdb" build -o "cdb/$(basename "$src")" "$src" > /dev/null 2>&1
done
# The header fields are read where lib/libc/cdb/cdb_format.h puts them.
python3 - <<'PY'
import struct

VERSION, COUNT, INDEX, RECORDS = 4, 8, 16, 24
HEAD = 8  # a record's u32 length and u32 checksum

def load(path):
    img = open(path, "rb").read()
    assert img[:4] == b"SVDB" and struct.unpack_from("<I", img, VERSION)[0] == 3
    return img

# Record seeds: [flags][namelen][protolen][name][proto] before each of the
# first records of two databases, asking for its first name with and
# without protocol.
for base in ("fixture", "long"):
    img = load(f"cdb/{base}")
    n, = struct.unpack_from("<I", img, COUNT)
    index, = struct.unpack_from("<I", img, INDEX)
    for i in range(min(n, 4)):
        off, = struct.unpack_from("<I", img, index + 4 * i)
        size, = struct.unpack_from("<I", img, off)
        rec = img[off + HEAD:off + HEAD + size]
        p = rec[2]
        proto = rec[3:3 + p]
        at = 4 + p
        name = rec[at + 1:at + 1 + rec[at]] if at < len(rec) else b""
        for flags in (0, 1):
            head = bytes([flags, len(name), len(proto)]) + name + proto
            open(f"record/{base}-{i}-{flags}", "wb").write(head + rec)

# A regression case found by fuzzing, on the current format: the long
# database with the damage that made a long-form record's leading names
# differ from its trailer (two bytes of a name, and the length of the next
# record grown by 2). Offsets count from the start of the record area. The
# target makes its checksums hold again before it tries it the second time.
img = bytearray(load("cdb/long"))
area, = struct.unpack_from("<I", img, RECORDS)
assert img[area + 546:area + 548] == b"sh"
img[area + 546:area + 548] = b"\x96\x97"
img[area + 757] += 2
open("cdb/regress-long-form-names", "wb").write(img)
PY
