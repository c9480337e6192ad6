// servdb: what the command (tools/servdb) may use of the library beyond its
// public headers. It links the internal static library, in which these
// calls are reachable; none of them is installed or exported.
//
//   cdb/cdb_format.h      the compiled file's layout, which the writer lays
//                         out
//   cdb/cdbr_image.h      the reader over bytes held in memory, the verdict
//                         on them, their header and count of keys (status)
//   cdb/sha256.h          the digest of a source, which the writer records
//   net/servent_line.h    the text reader's line parser and the openers of
//                         a text stream (compile)
//   net/servent_record.h  the record and key layout (the encoder, the
//                         writer)
//   net/servent_source.h  the identity of a source and the freshness rule
//                         (compile, the writer, status)
//   net/servent_image.h   the defaults' verdict, as a fresh lookup makes it
//                         (status)
//   net/servent_primitives.h  the text stream's next line (compile)
//   support/io.h          retries after a signal, the read of a whole file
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
