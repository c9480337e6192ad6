// servdb: the encoder of a service entry as the compiled form's record
// (servent_record.h draws the layout), as the writer stores it (C++, the
// command's).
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
