// servdb: on-disk layout of the compiled service database, shared by the
// reader and the writer. doc/format.md draws it.
//
// All integers are little-endian and may sit at any alignment. Offsets are
// u32 counted from the start of the file.
//
//   header (136 bytes) | record area | record index | slot table
//
// in this order with no gaps. The file checksum, in the header, covers
// every byte but its own; each record also holds a checksum of its own,
// which says where damage lies.
#ifndef SERVDB_CDB_FORMAT_H
#define SERVDB_CDB_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "support/endian.h"
#include "support/macros.h"

namespace servdb::cdb {

inline constexpr char kMagic[4] = {'S', 'V', 'D', 'B'};
inline constexpr uint32_t kVersion = 3;
// Version 1 had no port keys, an unkeyed hash and a shorter identity of its
// source; version 2 no checksums. The reader refuses both.
inline constexpr uint32_t kOldestVersion = 1;

// Header fields: byte offset of each, and the header's size.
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
inline constexpr size_t kFileSumAt = 44;          // u32, see Checksum
inline constexpr size_t kSeedAt = 48;             // 2 x u64, the key hash's key
// The services file as stat(2) saw it at build time, then its digest.
inline constexpr size_t kSourceDevAt = 64;       // u64 st_dev
inline constexpr size_t kSourceInoAt = 72;       // u64 st_ino
inline constexpr size_t kSourceSizeAt = 80;      // u64 st_size
inline constexpr size_t kSourceMtimeSecAt = 88;  // i64 st_mtim seconds
inline constexpr size_t kSourceCtimeSecAt = 96;  // i64 st_ctim seconds
inline constexpr size_t kSourceDigestAt = 104;   // 32 bytes SHA-256
inline constexpr size_t kSourceDigestSize = 32;

// Record area: each record is a u32 length, a u32 checksum (of the length
// field and the bytes), then that many bytes.
inline constexpr size_t kLengthSize = 4;
inline constexpr size_t kRecordSumAt = 4;
inline constexpr size_t kRecordHeadSize = 8;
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

// The format's checksum: the bytes as u32 little-endian words (the last
// padded with zero bytes) dealt in turn to four lanes, each word folded into
// its lane by a bijection, h = (h ^ w) * M with M odd, then the lanes into
// the result after the length. Damage confined to one
// word therefore always changes the result. Four lanes let the
// multiplications overlap. Part of the format (doc/format.md, Checksums).
class Checksum {
 public:
  static constexpr uint32_t kMul = 0x9E3779B1u;

  // Adds `n` bytes, in any pieces.
  void update(const unsigned char *p, size_t n) {
    bytes_ += n;
    size_t i = 0;
    if (held_ != 0) {  // a word begun by the call before
      for (; i < n && held_ < 4; ++i) word_ |= uint32_t{p[i]} << (8 * held_++);
      if (held_ < 4) return;
      fold(word_);
      held_ = 0;
      word_ = 0;
    }
    for (; (words_ & 3) != 0 && n - i >= 4; i += 4) fold(load_u32(p + i));
    if ((words_ & 3) == 0) {
      const size_t start = i;
      uint32_t a = lane_[0], b = lane_[1], c = lane_[2], d = lane_[3];
      for (; n - i >= 16; i += 16) {
        a = (a ^ load_u32(p + i)) * kMul;
        b = (b ^ load_u32(p + i + 4)) * kMul;
        c = (c ^ load_u32(p + i + 8)) * kMul;
        d = (d ^ load_u32(p + i + 12)) * kMul;
        // Four scalar chains: without this the compilers make one vector
        // of them, and without a vector multiplication (SSE2) that is
        // several times slower.
        __asm__("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d));
      }
      lane_[0] = a;
      lane_[1] = b;
      lane_[2] = c;
      lane_[3] = d;
      words_ += (i - start) / 4;
    }
    for (; n - i >= 4; i += 4) fold(load_u32(p + i));
    for (; i < n; ++i) word_ |= uint32_t{p[i]} << (8 * held_++);
  }

  // The checksum of the bytes added: a word begun is padded with zero
  // bytes.
  uint32_t finish() const {
    uint32_t lane[4] = {lane_[0], lane_[1], lane_[2], lane_[3]};
    if (held_ != 0) lane[words_ & 3] = (lane[words_ & 3] ^ word_) * kMul;
    uint32_t h = static_cast<uint32_t>(bytes_) * kMul;
    for (uint32_t l : lane) h = (h ^ l) * kMul;
    return h;
  }

 private:
  void fold(uint32_t w) {
    uint32_t &l = lane_[words_ & 3];
    l = (l ^ w) * kMul;
    ++words_;
  }

  uint32_t lane_[4] = {0x243F6A88u, 0x85A308D3u, 0x13198A2Eu, 0x03707344u};
  uint64_t words_ = 0, bytes_ = 0;
  uint32_t word_ = 0;  // the bytes of a word begun, `held_` of them
  unsigned held_ = 0;
};

// The file checksum of the `size` bytes at `file`, at least a header: of
// them all, the four at kFileSumAt read as zero.
inline uint32_t file_sum(const unsigned char *file, size_t size) {
  SERVDB_ASSERT(size >= kHeaderSize);
  static constexpr unsigned char kZero[4] = {};
  Checksum c;
  c.update(file, kFileSumAt);
  c.update(kZero, sizeof kZero);
  c.update(file + kFileSumAt + 4, size - kFileSumAt - 4);
  return c.finish();
}

// The checksum a record holds: of its length field and its `len` bytes,
// `rec` its length field.
inline uint32_t record_sum(const unsigned char *rec, size_t len) {
  Checksum c;
  c.update(rec, kLengthSize);
  c.update(rec + kRecordHeadSize, len);
  return c.finish();
}

// The key hash's key, from the header.
struct Seed {
  uint64_t k0, k1;
};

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
