/*
 * servdb: reader of the compiled service database.
 *
 * A `cdbr` is an open, read-only, memory-mapped database file. Every offset
 * and length taken from the file is checked against the mapping, so a
 * damaged file is refused at open or answers "no record"; it never makes
 * a call read outside the mapping. A `cdbr` may be used by several threads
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
 * cannot be opened or mapped (the open's errno) or is not a valid database
 * (EINVAL). */
struct cdbr *_cdbr_open(const char *path);

/* Looks up the record stored under the key of `keylen` bytes at `key`.
 * Returns 0 and sets `*data`/`*datalen` to the record, which lies inside the
 * mapping and stays readable until _cdbr_close; returns non-zero when there
 * is no record for the key. */
int _cdbr_find(struct cdbr *cdb, const void *key, size_t keylen,
               const void **data, size_t *datalen);

/* Number of records; they are numbered 0 to count - 1 in file order. */
uint32_t _cdbr_entries(const struct cdbr *cdb);

/* Record number `index`: 0 and the record, or non-zero when out of range. */
int _cdbr_get(const struct cdbr *cdb, uint32_t index, const void **data,
              size_t *datalen);

/* Unmaps and frees `cdb`; null is accepted. */
void _cdbr_close(struct cdbr *cdb);

#ifdef __cplusplus
}
#endif

#endif /* SERVDB_CDBR_H */
