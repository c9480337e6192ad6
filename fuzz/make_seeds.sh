#!/usr/bin/env bash
# Regenerates the seeds of the database and record targets from the text
# seeds in fuzz/corpus/build, with the servdb command of a build:
#   fuzz/make_seeds.sh build-rel/tools/servdb/servdb
set -euo pipefail
servdb=$(realpath "$1")
cd "$(dirname "$0")/corpus"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
: > "$tmp/empty"
for src in build/* "$tmp/empty"; do
  "$servdb" build -o "cdb/$(basename "$src")" "$src" > /dev/null 2>&1
done
# Record seeds: [flags][namelen][protolen][name][proto] before each record
# of the databases, asking for its first name with and without protocol.
python3 - cdb/fixture cdb/long <<'PY'
import struct, sys
for path in sys.argv[1:]:
    img = open(path, "rb").read()
    n, = struct.unpack_from("<I", img, 28)
    index, = struct.unpack_from("<I", img, 36)
    for i in range(min(n, 4)):
        off, = struct.unpack_from("<I", img, index + 4 * i)
        size, = struct.unpack_from("<I", img, off)
        rec = img[off + 4:off + 4 + size]
        p = rec[2]
        proto = rec[3:3 + p]
        at = 4 + p
        name = rec[at + 1:at + 1 + rec[at]] if at < len(rec) else b""
        base = path.split("/")[-1]
        for flags in (0, 1):
            head = bytes([flags, len(name), len(proto)]) + name + proto
            open(f"record/{base}-{i}-{flags}", "wb").write(head + rec)
PY
