// servdb: on-disk layout of the compiled service database, shared by the
// reader and the writer. doc/format.md draws it.
//
// The file is a whole number of blocks of kBlockSize bytes. Each block ends
// with its check, a CRC-32C of the file's seed, the format's version, the
// block's number and the block's other bytes, its payload; the payloads one
// after another are the database's logical bytes, which the offsets count:
//
//   block 0: header | records ... | record index | slot table
//
// the record area, the index and the table each starting a block. All
// integers are little-endian and may sit at any alignment.
#ifndef SERVDB_CDB_FORMAT_H
#define SERVDB_CDB_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "support/crc32c.h"
#include "support/endian.h"
#include "support/macros.h"

namespace servdb::cdb {

inline constexpr char kMagic[4] = {'S', 'V', 'D', 'B'};
inline constexpr uint32_t kVersion = 4;
// Version 1 had no port keys, an unkeyed hash and a shorter identity of its
// source; version 2 no checksums; version 3 a checksum of the whole file,
// read whole at open. The reader refuses them all.
inline constexpr uint32_t kOldestVersion = 1;

// Blocks: each kBlockSize bytes, its last kBlockCheckSize its check; the
// other kBlockPayload bytes its part of the logical bytes. Logical offset L
// lies in block L / kBlockPayload.
inline constexpr size_t kBlockSize = 4096;
inline constexpr size_t kBlockCheckSize = 4;
inline constexpr size_t kBlockPayload = kBlockSize - kBlockCheckSize;

// Header fields, in block 0: byte offset of each, and the header's size.
// Every offset the header gives is a logical offset.
inline constexpr size_t kHeaderSize = 136;
inline constexpr size_t kMagicAt = 0;         // 4 bytes kMagic
inline constexpr size_t kVersionAt = 4;       // u32
inline constexpr size_t kRecordCountAt = 8;   // u32 N
inline constexpr size_t kSlotCountAt = 12;    // u32 S
inline constexpr size_t kIndexAt = 16;        // u32 offset of the index
inline constexpr size_t kSlotsAt = 20;        // u32 offset of the slot table
inline constexpr size_t kRecordsAt = 24;      // u32 offset of the record area
inline constexpr size_t kRecordsSizeAt = 28;  // u32 size of the record area
inline constexpr size_t kFileSizeAt = 32;     // u32 size of the whole file
inline constexpr size_t kSourceMtimeNsecAt = 36;  // u32
inline constexpr size_t kSourceCtimeNsecAt = 40;  // u32
inline constexpr size_t kBlockSizeAt = 44;        // u32 kBlockSize
inline constexpr size_t kSeedAt = 48;             // 2 x u64, the key hash's key
// The services file as stat(2) saw it at build time, then its digest.
inline constexpr size_t kSourceDevAt = 64;       // u64 st_dev
inline constexpr size_t kSourceInoAt = 72;       // u64 st_ino
inline constexpr size_t kSourceSizeAt = 80;      // u64 st_size
inline constexpr size_t kSourceMtimeSecAt = 88;  // i64 st_mtim seconds
inline constexpr size_t kSourceCtimeSecAt = 96;  // i64 st_ctim seconds
inline constexpr size_t kSourceDigestAt = 104;   // 32 bytes SHA-256
inline constexpr size_t kSourceDigestSize = 32;

// Record area: each record is a u32 length, then that many bytes. A record
// starts where the one before ends, unless its head and bytes would then
// run past the end of that block: it then starts the next block (the bytes
// between are zero). Only a record longer than a block's payload runs over
// blocks, from the start of one.
inline constexpr size_t kLengthSize = 4;
inline constexpr size_t kRecordHeadSize = 4;
// Record index: N u32 offsets of the records' length fields, in file order.
inline constexpr size_t kIndexEntrySize = 4;

// Slot table: S slots of three u32. A record offset of 0 marks an empty
// slot (no record starts inside the header).
inline constexpr size_t kSlotSize = 12;
inline constexpr size_t kSlotHashAt = 0;    // hash of the key
inline constexpr size_t kSlotRecordAt = 4;  // offset of the record's length
inline constexpr size_t kSlotKeyAt = 8;     // where the key lies, see below
// The key field says where in its record the slot's key lies, for the
// records' owner to read (net/servent_record.h): a position in bits 0-30
// (0 for the record's port, where no name entry starts) and a flag in bit
// 31 (the key also holds the record's protocol). The reader compares the
// hashes and leaves telling keys of equal hash apart to the owner.
inline constexpr uint32_t kKeyWithProto = 0x80000000u;
inline constexpr uint32_t kKeyPosMask = 0x7fffffffu;
inline constexpr uint32_t kKeyPort = 0;

// The writer keeps the table at most 3/4 full: S = ceil(keys * 4 / 3), and
// at least 1, so that every probe sequence meets an empty slot.
constexpr uint64_t slot_count(uint64_t keys) {
  uint64_t s = (keys * 4 + 2) / 3;
  return s == 0 ? 1 : s;
}

// First slot probed for `hash`; probing goes on at home + 1, ... mod S.
// It grows with the hash, which lets the writer lay the table out in one
// pass over keys sorted by hash.
constexpr uint32_t home_slot(uint32_t hash, uint32_t slots) {
  SERVDB_ASSERT(slots != 0);
  return static_cast<uint32_t>((uint64_t{hash} * slots) >> 32);
}

// Little-endian loads and stores at any alignment.
using support::load_u32;
using support::load_u64;
using support::store_u32;
using support::store_u64;

// The key hash's key, from the header, which the blocks' checks cover too.
struct Seed {
  uint64_t k0, k1;
};

// The check of block `index`, whose payload (kBlockPayload bytes) is at
// `payload`, in a file of seed `seed`: a block of another file or of
// another version of the file, or put in another place, fails it.
inline uint32_t block_check(Seed seed, uint32_t index,
                            const unsigned char *payload) {
  unsigned char head[24];
  store_u64(head, seed.k0);
  store_u64(head + 8, seed.k1);
  store_u32(head + 16, kVersion);
  store_u32(head + 20, index);
  uint32_t crc = support::crc32c(0, head, sizeof head);
  return support::crc32c(crc, payload, kBlockPayload);
}

// Slots and index entries never straddle two blocks; the header fits in one.
static_assert(kBlockPayload % kSlotSize == 0 &&
              kBlockPayload % kIndexEntrySize == 0 &&
              kHeaderSize <= kBlockPayload);

// Whether `n` bytes fit a u32 field (a size_t of a 32-bit target always
// does: a function, so that no comparison is seen to be always false).
constexpr bool fits_u32(uint64_t n) { return n <= UINT32_MAX; }

// The most blocks a file holds: its size is a u32.
inline constexpr uint64_t kMaxBlocks = UINT32_MAX / kBlockSize;

// The logical offset `at` rounded up to the start of a block.
constexpr uint64_t block_start_after(uint64_t at) {
  return (at + kBlockPayload - 1) / kBlockPayload * kBlockPayload;
}

// Where a record of `len` bytes goes when the record area's bytes so far
// end at logical offset `at`: there, unless its head and bytes would run
// past the end of at's block; then at the next block's start, from where a
// record longer than a block's payload runs on over the blocks after it.
constexpr uint64_t record_place(uint64_t at, uint64_t len) {
  uint64_t in_block = at % kBlockPayload;
  if (in_block == 0 || in_block + kRecordHeadSize + len <= kBlockPayload)
    return at;
  return block_start_after(at);
}

// SipHash-2-4 of `n` bytes under the 128-bit key `seed`.
inline uint64_t siphash24(Seed seed, const unsigned char *p, size_t n) {
  uint64_t v0 = seed.k0 ^ 0x736f6d6570736575u;
  uint64_t v1 = seed.k1 ^ 0x646f72616e646f6du;
  uint64_t v2 = seed.k0 ^ 0x6c7967656e657261u;
  uint64_t v3 = seed.k1 ^ 0x7465646279746573u;
  auto round = [&] {
    v0 += v1;
    v1 = support::rotl64(v1, 13);
    v1 ^= v0;
    v0 = support::rotl64(v0, 32);
    v2 += v3;
    v3 = support::rotl64(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = support::rotl64(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = support::rotl64(v1, 17);
    v1 ^= v2;
    v2 = support::rotl64(v2, 32);
  };
  auto absorb = [&](uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  };
  uint64_t last = uint64_t{n & 0xff} << 56;
  const bool whole_word = n >= 8;
  for (; n >= 8; p += 8, n -= 8) absorb(load_u64(p));
  // The last n < 8 bytes, little-endian, read without a loop over them:
  // as the top of the input's last word when it has one, else in pieces.
  if (n != 0 && whole_word) {
    last |= load_u64(p + n - 8) >> (64 - 8 * n);
  } else if (n != 0) {
    uint64_t tail = 0;
    size_t at = 0;
    if (n & 4) {
      tail = load_u32(p);
      at = 4;
    }
    if (n & 2) {
      tail |= uint64_t{p[at]} << (8 * at) | uint64_t{p[at + 1]} << (8 * at + 8);
      at += 2;
    }
    if (n & 1) tail |= uint64_t{p[at]} << (8 * at);
    last |= tail;
  }
  absorb(last);
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The hash of a key: SipHash-2-4 under the database's seed, its low 32 bits.
// Keyed, so that no set of keys collides but by chance under a seed that
// was unknown when they were chosen. Part of the format.
inline uint32_t key_hash(Seed seed, const unsigned char *p, size_t n) {
  return static_cast<uint32_t>(siphash24(seed, p, n));
}

// Whether this reader knows how to read a file of format `version`.
constexpr bool version_known(uint32_t version) { return version == kVersion; }

// Whether the `n` bytes at `head`, a file's first, are a compiled database
// rather than a services text that happens to start with the magic: the
// magic, then a version that is one the reader knows or that no text can
// hold (its high 16 bits zero: a services line holds no NUL byte). A
// database of an older format or a truncated one is then refused by the
// reader, not read as text. The reader checks the rest when it opens it.
inline bool is_database_head(const unsigned char *head, size_t n) {
  if (n < kVersionAt + 4 ||
      __builtin_memcmp(head + kMagicAt, kMagic, sizeof kMagic) != 0)
    return false;
  uint32_t version = load_u32(head + kVersionAt);
  return version_known(version) || (version >> 16) == 0;
}

// Whether `n` bytes at `head` begin a database of a format before this
// one, which `servdb build` replaces.
inline bool is_old_format_head(const unsigned char *head, size_t n) {
  if (n < kVersionAt + 4 ||
      __builtin_memcmp(head + kMagicAt, kMagic, sizeof kMagic) != 0)
    return false;
  uint32_t version = load_u32(head + kVersionAt);
  return version >= kOldestVersion && version < kVersion;
}

}  // namespace servdb::cdb

#endif  // SERVDB_CDB_FORMAT_H
