#!/usr/bin/env bash
# Regenerates the seeds of the database and record targets from the text
# seeds in fuzz/corpus/build, with the servdb command of a build:
#   fuzz/make_seeds.sh build-rel/tools/servdb/servdb
# Run it again whenever the format changes. cdb/old-format-v1,
# cdb/old-format-v2 and cdb/old-format-v3 are kept as they are: databases
# of earlier versions, which the reader must refuse.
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
HEAD = 4  # a record's u32 length
# Blocks of 4096 bytes, the last 4 the block's check: logical offset L is
# at file offset file_at(L).
BLOCK, PAYLOAD = 4096, 4092

def file_at(at):
    return at // PAYLOAD * BLOCK + at % PAYLOAD

def logical(img, at, n):
    return b"".join(img[file_at(i):file_at(i) + 1] for i in range(at, at + n))

def u32(img, at):
    return struct.unpack("<I", logical(img, at, 4))[0]

def load(path):
    img = open(path, "rb").read()
    assert img[:4] == b"SVDB" and struct.unpack_from("<I", img, VERSION)[0] == 4
    return img

# Record seeds: [flags][namelen][protolen][name][proto] before each of the
# first records of two databases, asking for its first name with and
# without protocol.
for base in ("fixture", "long"):
    img = load(f"cdb/{base}")
    n, = struct.unpack_from("<I", img, COUNT)
    index, = struct.unpack_from("<I", img, INDEX)
    for i in range(min(n, 4)):
        off = u32(img, index + 4 * i)
        rec = logical(img, off + HEAD, u32(img, off))
        p = rec[2]
        proto = rec[3:3 + p]
        at = 4 + p
        name = rec[at + 1:at + 1 + rec[at]] if at < len(rec) else b""
        for flags in (0, 1):
            head = bytes([flags, len(name), len(proto)]) + name + proto
            open(f"record/{base}-{i}-{flags}", "wb").write(head + rec)

# A regression case found by fuzzing, on the current format: the long
# database with the damage that made a long-form record's leading names
# differ from its trailer (bytes 538 and 539 of record 0, part of a name,
# and the length of record 1 grown by 2). The target makes the blocks'
# checks hold again before it tries it the second time.
img = bytearray(load("cdb/long"))
index, = struct.unpack_from("<I", img, INDEX)
first, second = u32(img, index), u32(img, index + 4)
name = file_at(first + HEAD + 538)
assert img[name:name + 2] == b"sh"
img[name:name + 2] = b"\x96\x97"
img[file_at(second)] += 2
open("cdb/regress-long-form-names", "wb").write(img)

# Damage as chance leaves it, behind a sound header: a bit of the basic
# database's record block, and of its slot table, flipped. The reader must
# give nothing read through the block, the first time a probe or the
# enumeration reaches it.
for name, block in (("damaged-records", 1), ("damaged-slots", 3)):
    img = bytearray(load("cdb/basic"))
    assert len(img) == 4 * BLOCK
    img[block * BLOCK + 5] ^= 0x10
    open(f"cdb/{name}", "wb").write(img)
PY
