// servdb: writer of the compiled service database (C++, internal).
//
// Records are added in file order, then the keys that lead to them. A key is
// named by the record it belongs to: one name entry of the record, with or
// without the record's protocol, which is exactly the lookup's key
// [namelen][protolen][name][proto]. The first record to claim a key keeps it.
#ifndef SERVDB_CDBW_H
#define SERVDB_CDBW_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace servdb {

class CdbWriter {
 public:
  CdbWriter();
  ~CdbWriter();
  CdbWriter(const CdbWriter &) = delete;
  CdbWriter &operator=(const CdbWriter &) = delete;

  // What add_record and add_key return when they store nothing.
  static constexpr uint32_t kNoIndex = UINT32_MAX;

  // Appends a record, already in record layout:
  //   [2 bytes port, network order][P][proto][0] then [L][name][0]...
  // Returns its index (0, 1, ...), or kNoIndex when memory ran out or the
  // database would pass 4 GiB (see error()).
  uint32_t add_record(std::string_view record);

  // Stores the key made of the name entry at byte offset `name_pos` of
  // record `index` (its length byte), with the record's protocol when
  // `with_proto`. Returns the index of the record that owns the key
  // afterwards: `index` when it was free, the earlier owner otherwise; or
  // kNoIndex, storing nothing, for a reference outside the record or after
  // a failure (see error()).
  uint32_t add_key(uint32_t index, size_t name_pos, bool with_proto);

  // ENOMEM or EFBIG once a call had to refuse, after which every call
  // refuses; 0 before.
  int error() const;

  // Identity of the services file the records come from.
  void set_source(uint64_t size, int64_t mtime_sec, uint32_t mtime_nsec);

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
  // exactly as it was.
  bool write_file(const std::string &path, std::string *error) const;

  // The whole file image, for tests and fuzzing.
  std::string image() const;

 private:
  struct Impl;
  Impl *impl_;
};

}  // namespace servdb

#endif  // SERVDB_CDBW_H
