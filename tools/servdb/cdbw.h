// servdb: writer of the compiled service database (C++, internal).
//
// Records are added in file order, then the keys that lead to them. A key is
// named by the record it belongs to: one name entry of the record, or its
// port, with or without the record's protocol, which is exactly the
// lookup's key. The first record to claim a key keeps it.
//
// The writer holds the whole database in memory, or streams it: the records
// go to the file as they come, and memory keeps only what laying out the
// keys needs (some 6 to 12 bytes a key).
//
// A call that stores nothing returns kNoIndex with errno set. A record or
// key refused for want of memory (ENOMEM) or of room in 4 GiB (EFBIG), or
// lost by a failure to write or read the files a streaming writer uses
// (that call's errno), leaves the database without it, so from then on the
// writer refuses every call with that errno, and write_file writes nothing:
// its caller may go on reading its input (to report what else is wrong in
// it) without checking each call.
#ifndef SERVDB_CDBW_H
#define SERVDB_CDBW_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/servdb_internal.h"

namespace servdb {

// A key of a record named by one of the record's name entries: its name,
// alone or with the record's protocol.
struct NameKey {
  size_t entry_at;     // offset of the name entry's length byte
  bool with_protocol;  // the key is the name and the protocol; else the name
};

class CdbWriter {
 public:
  CdbWriter();
  ~CdbWriter();
  CdbWriter(const CdbWriter &) = delete;
  CdbWriter &operator=(const CdbWriter &) = delete;

  // What add_record and add_key return when they store nothing.
  static constexpr uint32_t kNoIndex = UINT32_MAX;

  // Streams the database to `path`, before any record is added: from now
  // on records go to a temporary file beside it, and the keys to a scratch
  // file there, both without a name; write_file(path) completes it and puts
  // it in place, and a writer that goes without that removes it. False
  // when they cannot be made: the writer then holds the database in memory,
  // and write_file(path) reports why, writing nothing.
  bool stream_to(const std::string &path);

  // Appends a record, already in record layout (servent_record.h).
  // Returns its index (0, 1, ...), or kNoIndex with errno ENOMEM when
  // memory ran out, EFBIG when the database would pass 4 GiB.
  uint32_t add_record(std::string_view record);

  // Stores the key made of the name entry at byte offset `entry_at` of
  // record `index` (its length byte), with the record's protocol when
  // `with_protocol`. Returns the index of the record that owns the key
  // afterwards: `index` when it was free, the earlier owner otherwise; or
  // kNoIndex, storing nothing, with errno EINVAL for a reference outside
  // the record or no such record, ENOMEM when memory ran out, or the errno
  // of an earlier refusal.
  uint32_t add_key(uint32_t index, size_t entry_at, bool with_protocol);

  // Stores the keys `keys[0..n)` of record `index` in that order, as as many
  // add_key calls would, and sets `owners[i]` to what each would return.
  // Faster than those calls: the keys are looked for together.
  void add_keys(uint32_t index, const NameKey *keys, size_t n,
                uint32_t *owners);

  // Stores the key of record `index`'s port, with the record's protocol
  // when `with_protocol`: [0][protolen][port, 2 bytes][proto]. Returns the
  // owner as add_key does.
  uint32_t add_port_key(uint32_t index, bool with_protocol);

  // Identity of the services file the records come from. The key hash's
  // seed derives from its digest, so that the same source always gives the
  // same file; keys added before are hashed again.
  void set_source(const struct servent_source &source);

  // Tests only: the seed of the first layout instead of the digest's. A
  // layout whose keys collide under it is still laid out again under the
  // next seed, derived from the digest.
  void set_seed_for_testing(uint64_t k0, uint64_t k1);

  // Tests only: lay the slot table out from at most `keys` keys in memory
  // at a time (0: as many as the key table took), as a large one is.
  void set_range_for_testing(size_t keys);

  // The seed the file gets (laying the table out if need be).
  void seed(uint64_t *k0, uint64_t *k1) const;

  uint32_t records() const;
  size_t keys() const;
  // Size in bytes of the file that write_file would produce.
  size_t file_size() const;

  // Writes the database to `path` atomically: a temporary file in the same
  // folder, fsync, rename over `path`, fsync of the folder; mode 0644.
  // An existing `path` that is not a regular file (a symbolic link, a device,
  // a folder) is refused and left alone.
  // Returns true on success. On failure sets `*error` to a message naming
  // the file and the cause, removes the temporary file and leaves `path`
  // exactly as it was. A streaming writer completes the file it streams to
  // (the same `path`), once: it takes nothing more afterwards.
  bool write_file(const std::string &path, std::string *error) const;

  // The whole file image, for tests and fuzzing; empty for a streaming
  // writer.
  std::string image() const;

 private:
  struct Impl;
  Impl *impl_;
};

}  // namespace servdb

#endif  // SERVDB_CDBW_H
