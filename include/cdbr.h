/*
 * servdb: reader of the compiled service database.
 *
 * A `cdbr` is an open, read-only database file. Opening it reads and checks
 * its header block alone; each call then reads, with pread, the blocks it
 * needs that this `cdbr` has not read before, and checks each before it
 * uses a byte of it. Blocks read are kept until _cdbr_close, and a record a
 * call gives stays readable until then. No descriptor is held between
 * calls: a call that must read opens the path again and reads only while
 * it names the very file that was opened. From the first block that fails
 * its check, or the first read of a file that is no longer that one, the
 * `cdbr` answers nothing it would have to read for: a damaged or replaced
 * file is never answered from. Every offset and length taken from the file
 * is checked at each use all the same: no call reads outside what it read.
 * A `cdbr` may be used by several threads at once.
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
 * it is not a valid database or its header block fails its check
 * (EINVAL). */
struct cdbr *_cdbr_open(const char *path);

/* Looks up the record stored under the key of `keylen` bytes at `key`: a
 * service key, name or port, as the lookups make them (servdb(5)).
 * Returns 0 and sets `*data`/`*datalen` to the record, which lies inside the
 * `cdbr`'s memory and stays readable until _cdbr_close; returns non-zero
 * when there is no record for the key, or none can be trusted (a block it
 * needed failed its check, or the file was replaced). */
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
