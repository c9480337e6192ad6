// servdb: what is wrong with a compiled database, in words, for the
// command's messages (status, lookup, dump, check -d).
#ifndef SERVDB_VERIFY_H
#define SERVDB_VERIFY_H

#include <cstddef>
#include <string>

namespace servdb {

// The verdict on a database's bytes, as the library's reader reaches it.
struct DatabaseFault {
  enum Kind {
    kNone,     // a valid database, every checksum holds
    kOld,      // a database of an older format
    kInvalid,  // not a valid database of this format
    kDamaged,  // a checksum fails
  } kind = kNone;
  // For kDamaged: what fails, as "record 17 (http/tcp) fails its checksum"
  // (records count from 1 in file order, the name and protocol those the
  // damaged record holds, escaped) or "the header, record index or slot
  // table fails its checksum".
  std::string what;

  // The message after "FILE: ": "old format; run servdb build", "not a
  // valid servdb database", or "damaged: " and `what`.
  std::string message() const;
};

// Checks the `n` bytes at `image`, a whole database file.
DatabaseFault check_database(const unsigned char *image, size_t n);

}  // namespace servdb

#endif  // SERVDB_VERIFY_H
