/*
 * servdb: reader of the compiled service database.
 *
 * A `cdbr` is an open, read-only database file, read whole into memory of
 * its own and checked at open: its layout and every checksum, so that a
 * damaged file is refused, and nothing done to the file afterwards (an
 * overwrite in place, a truncation) reaches it. Every offset and length
 * taken from the file is checked against the copy at each use all the
 * same: no call reads outside it. A `cdbr` may be used by several threads
 * at once: no call changes it except _cdbr_close.
 */
#ifndef SERVDB_CDBR_H
#define SERVDB_CDBR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cdbr;

/* Opens the database file `path`. Returns null with errno set when the file
 * cannot be opened or read (the call's errno), memory is out (ENOMEM), or
 * it is not a valid database or fails a checksum (EINVAL). */
struct cdbr *_cdbr_open(const char *path);

/* Looks up the record stored under the key of `keylen` bytes at `key`: a
 * service key, name or port, as the lookups make them (servdb(5)).
 * Returns 0 and sets `*data`/`*datalen` to the record, which lies inside the
 * copy and stays readable until _cdbr_close; returns non-zero when there
 * is no record for the key. */
int _cdbr_find(struct cdbr *cdb, const void *key, size_t keylen,
               const void **data, size_t *datalen);

/* Number of records; they are numbered 0 to count - 1 in file order. */
uint32_t _cdbr_entries(const struct cdbr *cdb);

/* Record number `index`: 0 and the record, or non-zero when out of range. */
int _cdbr_get(const struct cdbr *cdb, uint32_t index, const void **data,
              size_t *datalen);

/* Frees `cdb` and its copy of the file; null is accepted. */
void _cdbr_close(struct cdbr *cdb);

#ifdef __cplusplus
}
#endif

#endif /* SERVDB_CDBR_H */
