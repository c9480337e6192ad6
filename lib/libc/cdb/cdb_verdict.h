// servdb: the verdict on a compiled database file, the one for every reader
// of it: the reader's check of an image (_cdbr_check), the command's naming
// of the damage (check -d, lookup, dump) and `servdb status`. C++, internal;
// no header but itself.
#ifndef SERVDB_CDB_VERDICT_H
#define SERVDB_CDB_VERDICT_H

namespace servdb::cdb {

// What a database file is found to be: by a check of its bytes
// (_cdbr_check), by a reader since its open (_cdbr_fault, kWhole while it
// has found nothing), or by a look at the file itself (status).
enum class Verdict {
  kWhole,    // a valid database, every block read so far holds its check
  kOld,      // a database of an older format
  kInvalid,  // not a database of this format (nor a regular file), or its
             // header gives parts that do not lie where the format puts them
  kDamaged,  // a block fails its check
  kChanged,  // the file at the path is no longer the one the reader opened
  kAbsent,      // there is no file
  kUnreadable,  // the file cannot be opened or read
};

}  // namespace servdb::cdb

#endif  // SERVDB_CDB_VERDICT_H
