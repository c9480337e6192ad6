// servdb: the compiled form's record of one service entry and the keys that
// lead to it. The one statement of their layout, for the lookups, the record
// decoder (servent_db.cc), the reader's test of a stored key (kKeyTest,
// handed to the reader at open), and the command's encoder and writer. C
// headers only; every helper is inline.
//
// Record, as the lookups confirm it:
//   [port, 2 bytes, network order][P][P protocol bytes][0]
//   then name entries to the end of the record: [L][L name bytes][0], L 1-255
// The name list holds the official name, then the aliases. An entry with a
// name or a protocol longer than 255 bytes lists only the names that fit (P
// is 0 when the protocol does not), then a 0 byte and the whole entry with
// 32-bit little-endian lengths (the long form, read by the decoder alone):
//   [0][u32 protolen][proto][0][u32 count] then count times [u32 len][name][0]
//
// Keys:
//   name key [namelen][protolen][name][proto]: namelen 1-255, and
//            namelen + protolen at most 255
//   port key [0][protolen][port, 2 bytes, network order][proto]
// protolen 0 means no protocol. A name is never empty, so the first byte
// tells the two apart. A stored key is named by its record and a key field
// (cdb_format.h): the name entry at the field's position, or the port for
// position 0, with the record's protocol when kKeyWithProto is set.
#ifndef SERVDB_SERVENT_RECORD_H
#define SERVDB_SERVENT_RECORD_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cdb/cdb_format.h"
#include "cdb/cdbr_image.h"
#include "support/macros.h"

namespace servdb::record {

inline constexpr size_t kPortAt = 0;
inline constexpr size_t kPortSize = 2;
inline constexpr size_t kProtoLenAt = 2;
inline constexpr size_t kProtoAt = 3;
// The longest name or protocol a length byte holds, and the longest name
// and protocol together in a name key.
inline constexpr size_t kMaxLength = 255;
inline constexpr size_t kKeyHeadSize = 2;
// Room for any key: a name key takes at most 257 bytes, a port key 259.
inline constexpr size_t kMaxKeySize = kKeyHeadSize + 255 + 255;
// The shortest record a lookup accepts adds to the name and protocol: 2
// port bytes, the protocol's length byte and its 0, and the name entry's
// length byte and 0.
inline constexpr size_t kOverhead = kPortSize + 1 + 1 + 2;

// Whether a name of `namelen` bytes and a protocol of `protolen` (0: none)
// make a name key.
constexpr bool name_key_fits(size_t namelen, size_t protolen) {
  return namelen != 0 && namelen <= kMaxLength && protolen <= kMaxLength &&
         namelen + protolen <= kMaxLength;
}

// Writes the name key into `buf` (kMaxKeySize bytes) and returns its
// length; name_key_fits must hold.
inline size_t put_name_key(unsigned char *buf, const char *name, size_t namelen,
                           const char *proto, size_t protolen) {
  SERVDB_ASSERT(name_key_fits(namelen, protolen));
  buf[0] = static_cast<unsigned char>(namelen);
  buf[1] = static_cast<unsigned char>(protolen);
  memcpy(buf + kKeyHeadSize, name, namelen);
  if (protolen != 0) memcpy(buf + kKeyHeadSize + namelen, proto, protolen);
  return kKeyHeadSize + namelen + protolen;
}

// Writes the port key of `net` (the port's two bytes in network order, as
// s_port holds them) into `buf`; `protolen` at most kMaxLength.
inline size_t put_port_key(unsigned char *buf, uint16_t net, const char *proto,
                           size_t protolen) {
  SERVDB_ASSERT(protolen <= kMaxLength);
  buf[0] = 0;
  buf[1] = static_cast<unsigned char>(protolen);
  memcpy(buf + kKeyHeadSize, &net, kPortSize);
  if (protolen != 0) memcpy(buf + kKeyHeadSize + kPortSize, proto, protolen);
  return kKeyHeadSize + kPortSize + protolen;
}

// A record of `size()` bytes, read with the bounds its callers check: each
// accessor says what must hold first.
class View {
 public:
  View(const void *data, size_t len)
      : p_(static_cast<const unsigned char *>(data)), len_(len) {}

  const unsigned char *data() const { return p_; }
  size_t size() const { return len_; }

  // The port's two bytes as they lie (network order); size() >= kPortSize.
  uint16_t port() const {
    SERVDB_ASSERT(len_ >= kPortSize);
    uint16_t net;
    memcpy(&net, p_ + kPortAt, kPortSize);
    return net;
  }
  // The protocol's length byte and bytes; size() > kProtoLenAt.
  size_t proto_len() const {
    SERVDB_ASSERT(len_ > kProtoLenAt);
    return p_[kProtoLenAt];
  }
  const char *proto() const {
    return reinterpret_cast<const char *>(p_ + kProtoAt);
  }
  // Whether the protocol is the `protolen` bytes at `want` followed by its
  // 0 (want[protolen] is 0); size() >= kProtoAt + protolen + 1.
  bool proto_is(const char *want, size_t protolen) const {
    SERVDB_ASSERT(len_ >= kProtoAt + protolen + 1);
    return p_[kProtoLenAt] == protolen &&
           memcmp(p_ + kProtoAt, want, protolen + 1) == 0;
  }
  // Where the name list starts: past the protocol and its 0 byte.
  size_t names_at() const { return kProtoAt + proto_len() + 1; }

  // The name entry at `pos` < size(): its length byte, whether the entry
  // with its 0 byte lies inside the record, its name, and the next entry.
  size_t entry_len(size_t pos) const {
    SERVDB_ASSERT(pos < len_);
    return p_[pos];
  }
  bool entry_fits(size_t pos) const { return len_ - pos >= entry_len(pos) + 2; }
  const char *entry_name(size_t pos) const {
    return reinterpret_cast<const char *>(p_ + pos + 1);
  }
  size_t next_entry(size_t pos) const { return pos + entry_len(pos) + 2; }

  // Whether the name list holds `name` (`namelen` bytes then its 0), read
  // up to the entry that matches: false at a 0 length byte or at an entry
  // that runs past the end. size() > kProtoLenAt.
  bool has_name(const char *name, size_t namelen) const {
    SERVDB_ASSERT(len_ > kProtoLenAt);
    size_t pos = names_at();
    if (pos > len_) return false;
    while (pos != len_) {
      size_t l = entry_len(pos);
      if (l == 0 || !entry_fits(pos)) return false;
      if (l == namelen && memcmp(p_ + pos + 1, name, namelen + 1) == 0)
        return true;
      pos = next_entry(pos);
    }
    return false;
  }

 private:
  const unsigned char *p_;
  size_t len_;
};

// The key field of the name entry at `pos` (or the port, kKeyPort), with
// the record's protocol when `with_proto`; pos at most cdb::kKeyPosMask.
constexpr uint32_t key_field(size_t pos, bool with_proto) {
  SERVDB_ASSERT(pos <= cdb::kKeyPosMask);
  return static_cast<uint32_t>(pos) | (with_proto ? cdb::kKeyWithProto : 0);
}

// The parts of the key that a key field names in a record.
struct KeyParts {
  bool port;                  // a port key
  const unsigned char *name;  // the name's (or the port's) bytes
  size_t namelen;
  size_t protolen;  // of the record's protocol, or 0
};

// Finds the key of `field` in the record `rec` of `len` bytes; false when
// the field points outside it.
inline bool key_parts(const unsigned char *rec, size_t len, uint32_t field,
                      KeyParts *k) {
  size_t pos = field & cdb::kKeyPosMask;
  k->port = pos == cdb::kKeyPort;
  if (k->port) {
    if (len < kPortSize) return false;
    k->name = rec + kPortAt;
    k->namelen = kPortSize;
  } else {
    if (pos >= len) return false;
    k->namelen = rec[pos];
    k->name = rec + pos + 1;
    if (len - pos - 1 < k->namelen) return false;
  }
  k->protolen = 0;
  if (field & cdb::kKeyWithProto) {
    if (len < kProtoAt) return false;
    k->protolen = rec[kProtoLenAt];
    if (len - kProtoAt < k->protolen) return false;
  }
  return true;
}

// Whether the key that `field` names in the record is exactly the `keylen`
// bytes at `key`.
inline bool key_is(const unsigned char *rec, size_t len, uint32_t field,
                   const unsigned char *key, size_t keylen) {
  KeyParts k;
  if (!key_parts(rec, len, field, &k)) return false;
  if (keylen != kKeyHeadSize + k.namelen + k.protolen) return false;
  if (key[0] != (k.port ? 0 : k.namelen) || key[1] != k.protolen) return false;
  const unsigned char *rest = key + kKeyHeadSize;
  return memcmp(rest, k.name, k.namelen) == 0 &&
         memcmp(rest + k.namelen, rec + kProtoAt, k.protolen) == 0;
}

// Writes the key that `field` names in the record into `out` (kMaxKeySize
// bytes); its length, or 0 when the field points outside the record.
inline size_t key_at(const unsigned char *rec, size_t len, uint32_t field,
                     unsigned char *out) {
  KeyParts k;
  if (!key_parts(rec, len, field, &k)) return 0;
  out[0] = static_cast<unsigned char>(k.port ? 0 : k.namelen);
  out[1] = static_cast<unsigned char>(k.protolen);
  memcpy(out + kKeyHeadSize, k.name, k.namelen);
  if (k.protolen != 0)
    memcpy(out + kKeyHeadSize + k.namelen, rec + kProtoAt, k.protolen);
  return kKeyHeadSize + k.namelen + k.protolen;
}

// The reader's test of a stored service key (cdbr_key_test), which every
// opening of a service database hands it.
inline bool key_test_is(const void *, const unsigned char *rec, size_t len,
                        uint32_t field, const unsigned char *key,
                        size_t keylen) {
  return key_is(rec, len, field, key, keylen);
}
inline constexpr struct cdbr_key_test kKeyTest = {key_test_is, nullptr};

}  // namespace servdb::record

#endif  // SERVDB_SERVENT_RECORD_H
