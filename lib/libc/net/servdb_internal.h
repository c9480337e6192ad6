// servdb: what the command (tools/servdb) may use of the library beyond its
// public headers. It links the internal static library, in which these
// calls are reachable; none of them is installed or exported.
//
//   cdb_format.h        the compiled file's layout, which the writer lays out
//   cdbr_image.h        the reader over bytes held in memory, its header and
//                       its count of keys (status)
//   sha256.h            the digest of a source, which the writer records
//   servent_line.h      the text form's line parser and openers (compile)
//   servent_record.h    the record and key layout (the encoder, the writer)
//   servent_source.h    the identity of a source and the freshness rule
//                       (compile, the writer, status)
//   servent_image.h     the defaults' verdict, as a fresh lookup makes it
//                       (status)
//   servent_primitives.h  the text reader's next line (compile)
//   support/io.h        retries after a signal, the read of a whole file
#ifndef SERVDB_INTERNAL_H
#define SERVDB_INTERNAL_H

#include "cdb/cdb_format.h"
#include "cdb/cdbr_image.h"
#include "cdb/sha256.h"
#include "net/servent_image.h"
#include "net/servent_line.h"
#include "net/servent_primitives.h"
#include "net/servent_record.h"
#include "net/servent_source.h"
#include "netdb.h"
#include "support/io.h"

#endif  // SERVDB_INTERNAL_H
