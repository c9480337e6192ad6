// servdb: the reader's internal calls, for the library's primitives and the
// command, over a database image that the caller holds in memory; and what
// the reader needs from the owner of the records.
#ifndef SERVDB_CDBR_IMAGE_H
#define SERVDB_CDBR_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include "cdbr.h"

extern "C" {

// A reader over the `size` bytes at `image`, a whole database file read into
// memory or mapped. The caller keeps the bytes readable until
// _cdbr_release. Null with errno EINVAL when they are not a valid database,
// ENOMEM when memory is out.
__attribute__((visibility("hidden"))) struct cdbr *_cdbr_open_image(
    const void *image, size_t size);

// Frees a reader made by _cdbr_open_image; the bytes are the caller's.
__attribute__((visibility("hidden"))) void _cdbr_release(struct cdbr *cdb);

// The database's header, checked at open: cdb::kHeaderSize bytes, laid out
// as cdb_format.h says. Its owner reads the fields the reader does not
// (the identity of the source).
__attribute__((visibility("hidden"))) const unsigned char *_cdbr_header(
    const struct cdbr *cdb);

// The number of keys stored: the occupied slots.
__attribute__((visibility("hidden"))) uint64_t _cdbr_keys(
    const struct cdbr *cdb);

// Supplied by the owner of the records (net/servent_record.cc), not by the
// reader: whether the key that slot key field `field` names in the record
// of `len` bytes at `rec` is exactly the `keylen` bytes at `key`. The
// reader has compared the hashes; this tells keys of equal hash apart.
__attribute__((visibility("hidden"))) bool _cdbr_key_is(
    const unsigned char *rec, size_t len, uint32_t field,
    const unsigned char *key, size_t keylen);

}  // extern "C"

#endif  // SERVDB_CDBR_IMAGE_H
