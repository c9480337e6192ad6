// servdb: the compiled form's record of one service entry, as the writer
// stores it (C++, the command's).
//
//   [port, 2 bytes, network order][P][P protocol bytes][0]
//   then the name list to the end of the record: [L][L name bytes][0] ...
//
// The name list holds the official name and then the aliases, each 1 to 255
// bytes. This is the layout the lookup confirms. An entry with a name or a
// protocol longer than 255 bytes cannot be held that way; its record lists
// only the names that fit (P is 0 when the protocol does not), then a 0 byte
// and the whole entry with 32-bit little-endian lengths:
//   [0][u32 protolen][proto][0][u32 count] then count times [u32 len][name][0]
// The lookup stops at that 0 byte; _servent_parsedb reads the whole entry.
#ifndef SERVDB_RECORD_H
#define SERVDB_RECORD_H

#include <cstddef>
#include <string>
#include <vector>

#include "netdb.h"

namespace servdb {

// A place in a record that a lookup key can name.
struct RecordKey {
  size_t name_pos;  // offset of the name entry's length byte
  bool with_proto;  // the key (name, protocol) fits in 255 bytes too
};

// Encodes `se` (s_port in network order) as a record, and lists in `keys`
// the name entries that can be keyed, in entry order. Returns false when the
// entry has no name that can be keyed at all (it is still encoded).
bool encode_record(const struct servent &se, std::string *record,
                   std::vector<RecordKey> *keys);

}  // namespace servdb

#endif  // SERVDB_RECORD_H
