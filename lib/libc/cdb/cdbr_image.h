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
// memory, checked whole first (_cdbr_check). The caller keeps the bytes
// readable and unchanged until _cdbr_release. Null with errno EINVAL when
// they are not a valid database or fail a checksum, ENOMEM when memory is
// out.
__attribute__((visibility("hidden"))) struct cdbr *_cdbr_open_image(
    const void *image, size_t size);

// What _cdbr_check finds in a database image.
enum cdbr_check {
  CDBR_WHOLE = 0,           // valid, every checksum holds
  CDBR_INVALID,             // not a database of this format, or its parts
                            // do not lie in their order in the file
  CDBR_TABLES_DAMAGED,      // the file checksum fails, every record's holds:
                            // the header, the index or the slot table
  CDBR_RECORD_DAMAGED,      // a record fails its own checksum, or its
                            // length runs past the area
};

// Checks the `size` bytes at `image` as _cdbr_open_image does before it
// answers from them, and each record's own checksum, and says what failed. For CDBR_RECORD_DAMAGED,
// `*record` is the first damaged record's number in file order (from 0)
// and `*data`, `*len` its bytes after its length and checksum, as far as
// the record area holds them (null, 0 when none): what it holds now.
__attribute__((visibility("hidden"))) int _cdbr_check(const void *image,
                                                      size_t size,
                                                      uint32_t *record,
                                                      const void **data,
                                                      size_t *len);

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
