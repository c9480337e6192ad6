// servdb: the primitives the lookups and enumeration are built on, beyond
// the state calls of <servdb/servent.h>: reading and parsing a text line,
// and decoding a compiled record. Internal to the library: not installed
// and not exported by the shared library.
#ifndef SERVDB_SERVENT_PRIMITIVES_H
#define SERVDB_SERVENT_PRIMITIVES_H

#include <stddef.h>

#include "netdb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Steps the open text form to its next line: the next line read from the
 * file, or the next entry of the process's image of it. Returns -1 when
 * there is none (end of file, a read error, no text form open, or memory
 * exhausted), 0 otherwise. A line longer than 16 MiB is read as one that
 * holds no entry. */
int _servent_getline(struct servent_data *sd);

/* Parses the line last read into `*sp`. Returns `sp`, or null when the line
 * holds no entry (blank, comment only, or malformed). */
struct servent *_servent_parseline(struct servent_data *sd, struct servent *sp);

/* Checks the whole compiled record `data` of `datalen` bytes, copies it into
 * the state and fills `*sp` from the copy. Returns `sp`, or null when the
 * record is malformed or memory is exhausted. */
struct servent *_servent_parsedb(struct servent_data *sd, struct servent *sp,
                                 const void *data, size_t datalen);

#ifdef __cplusplus
}
#endif

#endif /* SERVDB_SERVENT_PRIMITIVES_H */
