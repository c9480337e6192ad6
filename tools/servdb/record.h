// servdb: the encoder of a service entry as the compiled form's record
// (servent_record.h draws the layout), as the writer stores it (C++, the
// command's).
#ifndef SERVDB_RECORD_H
#define SERVDB_RECORD_H

#include <cstddef>
#include <string>
#include <vector>

#include "cdbw.h"
#include "netdb.h"

namespace servdb {

// Encodes `se` (s_port in network order) as a record, and lists in `keys`
// the keys of its names in entry order: each name that can be keyed, alone,
// then with the protocol when the two fit in a key. Returns false when the
// entry has no name that can be keyed at all (it is still encoded).
bool encode_record(const struct servent &se, std::string *record,
                   std::vector<NameKey> *keys);

}  // namespace servdb

#endif  // SERVDB_RECORD_H
