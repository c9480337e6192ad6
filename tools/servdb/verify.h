// servdb: what is wrong with a compiled database, in words, for the
// command's messages (status, lookup, dump, check -d).
#ifndef SERVDB_VERIFY_H
#define SERVDB_VERIFY_H

#include <cstddef>
#include <string>

#include "cdb/cdb_verdict.h"

namespace servdb {

// The verdict on a database's bytes, as the library's reader reaches it,
// and the damage in words.
struct DatabaseFault {
  cdb::Verdict verdict = cdb::Verdict::kWhole;
  // For a block that fails its check (kDamaged): which and what it holds,
  // as "block 3 (record 17, http/tcp) fails its check" (blocks count from 0
  // in the file, records from 1 in file order, the name and protocol those
  // the damaged record holds, escaped) or "block 0 (the header) fails its
  // check".
  std::string what;

  // Whether a block fails its check.
  bool damaged() const { return verdict == cdb::Verdict::kDamaged; }
  // The message after "FILE: ": "old format; run servdb build", "not a
  // valid servdb database", or "damaged: " and `what`; "" for a whole
  // database (and for kAbsent and kUnreadable, which bytes never give).
  std::string message() const;
};

// Checks the `n` bytes at `image`, a whole database file: any verdict but
// kAbsent and kUnreadable.
DatabaseFault check_database(const unsigned char *image, size_t n);

}  // namespace servdb

#endif  // SERVDB_VERIFY_H
