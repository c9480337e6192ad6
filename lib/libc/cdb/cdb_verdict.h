// servdb: the verdict on a compiled database file, the one for every reader
// of it: the reader's check of an image (_cdbr_check), the command's naming
// of the damage (check -d, lookup, dump) and `servdb status`. C++, internal;
// no header but itself.
#ifndef SERVDB_CDB_VERDICT_H
#define SERVDB_CDB_VERDICT_H

namespace servdb::cdb {

enum class Verdict {
  kWhole,          // a valid database, every checksum holds
  kOld,            // a database of an older format
  kInvalid,        // not a database of this format (nor a regular file), or
                   // its parts do not lie in their order in the file
  kTablesDamaged,  // the file checksum fails, every record's holds: the
                   // header, the index or the slot table
  kRecordDamaged,  // a record fails its own checksum, or its length runs
                   // past the record area
  // Where no bytes were read, which only a look at the file itself gives
  // (status): the reader judges bytes.
  kAbsent,      // there is no file
  kUnreadable,  // the file cannot be opened or read
};

}  // namespace servdb::cdb

#endif  // SERVDB_CDB_VERDICT_H
