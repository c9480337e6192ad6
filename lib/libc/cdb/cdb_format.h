// servdb: on-disk layout of the compiled service database, shared by the
// reader and the writer. doc/format.md draws it.
//
// All integers are little-endian and may sit at any alignment. Offsets are
// u32 counted from the start of the file.
//
//   header (64 bytes) | record area | record index | slot table
#ifndef SERVDB_CDB_FORMAT_H
#define SERVDB_CDB_FORMAT_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace servdb::cdb {

inline constexpr char kMagic[4] = {'S', 'V', 'D', 'B'};
inline constexpr uint32_t kVersion = 1;

// Header fields: byte offset of each, and the header's size.
inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kMagicAt = 0;         // 4 bytes kMagic
inline constexpr size_t kVersionAt = 4;       // u32
inline constexpr size_t kSourceSizeAt = 8;    // u64 size of the text file
inline constexpr size_t kSourceSecAt = 16;    // i64 its mtime, seconds
inline constexpr size_t kSourceNsecAt = 24;   // u32 its mtime, nanoseconds
inline constexpr size_t kRecordCountAt = 28;  // u32 N
inline constexpr size_t kSlotCountAt = 32;    // u32 S
inline constexpr size_t kIndexAt = 36;        // u32 offset of the index
inline constexpr size_t kSlotsAt = 40;        // u32 offset of the slot table
inline constexpr size_t kRecordsAt = 44;      // u32 offset of the record area
inline constexpr size_t kRecordsSizeAt = 48;  // u32 size of the record area
inline constexpr size_t kFileSizeAt = 52;     // u32 size of the whole file
inline constexpr size_t kReservedAt = 56;     // 8 bytes, all zero
inline constexpr size_t kReservedSize = 8;

// Record area: each record is a u32 length, then that many bytes.
inline constexpr size_t kLengthSize = 4;
// Record index: N u32 offsets of the records' length fields, in file order.
inline constexpr size_t kIndexEntrySize = 4;

// Slot table: S slots of three u32. A record offset of 0 marks an empty
// slot (no record starts inside the header).
inline constexpr size_t kSlotSize = 12;
inline constexpr size_t kSlotHashAt = 0;    // hash of the key
inline constexpr size_t kSlotRecordAt = 4;  // offset of the record's length
inline constexpr size_t kSlotKeyAt = 8;     // where the key lies, see below
// The key field: bits 0-30 are the offset of the key's name entry (its
// length byte) within the record's bytes; bit 31 says that the key also
// holds the record's protocol (length at byte 2, name from byte 3).
inline constexpr uint32_t kKeyWithProto = 0x80000000u;
inline constexpr uint32_t kKeyPosMask = 0x7fffffffu;
inline constexpr size_t kRecordProtoLenAt = 2;
inline constexpr size_t kRecordProtoAt = 3;

// A key is [namelen][protolen][name][proto]; protolen 0 means no protocol.
inline constexpr size_t kKeyHeadSize = 2;
inline constexpr size_t kMaxKeySize = kKeyHeadSize + 255 + 255;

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
  return static_cast<uint32_t>((uint64_t{hash} * slots) >> 32);
}

inline uint32_t load_u32(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap32(v);
  return v;
}

inline uint64_t load_u64(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap64(v);
  return v;
}

inline void store_u32(unsigned char *p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

inline void store_u64(unsigned char *p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// Hash of the key bytes: 8-byte little-endian words, each multiplied in and
// folded by rotate and multiply, the tail as one short word, then a final
// avalanche so that the high bits (which pick the home slot) depend on every
// input bit. Part of the format: changing it invalidates every file.
inline uint32_t key_hash(const unsigned char *p, size_t n) {
  constexpr uint64_t kM1 = 0x9e3779b97f4a7c15u;
  constexpr uint64_t kM2 = 0xc2b2ae3d27d4eb4fu;
  uint64_t h = 0x5356444231u ^ (n * kM1);
  for (; n >= 8; p += 8, n -= 8)
    h = std::rotl(h ^ (load_u64(p) * kM2), 31) * kM1;
  if (n != 0) {
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= uint64_t{p[i]} << (8 * i);
    h = std::rotl(h ^ (w * kM2), 31) * kM1;
  }
  h ^= h >> 33;
  h *= kM2;
  h ^= h >> 29;
  h *= kM1;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

// Whether this reader knows how to read a file of format `version`.
constexpr bool version_known(uint32_t version) { return version == kVersion; }

// Whether the `n` bytes at `head`, a file's first, are a compiled database
// rather than a services text that happens to start with the magic: the
// magic, then a whole header whose version is one the reader knows, or any
// other that no text can hold (a services line holds no NUL byte). The
// reader checks the rest when it opens the file.
inline bool is_database_head(const unsigned char *head, size_t n) {
  if (n < kHeaderSize ||
      std::memcmp(head + kMagicAt, kMagic, sizeof kMagic) != 0)
    return false;
  uint32_t version = load_u32(head + kVersionAt);
  return version_known(version) || (version >> 16) == 0;
}

}  // namespace servdb::cdb

#endif  // SERVDB_CDB_FORMAT_H
