// servdb: the reader's internal calls, for the library's primitives and the
// command: opening with the key test of the records' owner, over a file or
// over a database image that the caller holds in memory, the verdict on an
// image, and what else the command reads of a database.
#ifndef SERVDB_CDBR_IMAGE_H
#define SERVDB_CDBR_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include "cdb/cdb_verdict.h"
#include "cdbr.h"
#include "support/macros.h"

extern "C" {

// How a reader tells keys of equal hash apart. The reader knows keys only
// as bytes and a slot's key field; what that field names inside a record
// is the records' owner's to say, and the owner hands it over at open.
struct cdbr_key_test {
  // Whether the key that slot key field `field` names in the record of
  // `len` bytes at `rec` (wholly inside the image) is exactly the `keylen`
  // bytes at `key`. `field` comes from the file: `is` must check it
  // against `len` before it reads.
  bool (*is)(const void *ctx, const unsigned char *rec, size_t len,
             uint32_t field, const unsigned char *key, size_t keylen);
  const void *ctx;  // handed to `is` as given
};

// _cdbr_open (cdbr.h) with the key test `keys`: `keys.is` must not be null.
SERVDB_HIDDEN struct cdbr *_cdbr_open_keyed(const char *path,
                                            struct cdbr_key_test keys);

// A reader over the `size` bytes at `image`, a whole database file read into
// memory, checked whole first (_cdbr_check), that tells keys apart with
// `keys` (`keys.is` not null). The caller keeps the bytes readable and
// unchanged until _cdbr_release. Null with errno EINVAL when they are not a
// valid database or fail a checksum, ENOMEM when memory is out.
SERVDB_HIDDEN struct cdbr *_cdbr_open_image(const void *image, size_t size,
                                            struct cdbr_key_test keys);

// Checks the `size` bytes at `image` as _cdbr_open_image does before it
// answers from them, and each record's own checksum, and says what failed:
// any verdict but kAbsent and kUnreadable. For kRecordDamaged, `*record` is
// the first damaged record's number in file order (from 0) and `*data`,
// `*len` its bytes after its length and checksum, as far as the record area
// holds them (null, 0 when none): what it holds now.
SERVDB_HIDDEN servdb::cdb::Verdict _cdbr_check(const void *image, size_t size,
                                               uint32_t *record,
                                               const void **data, size_t *len);

// Frees a reader made by _cdbr_open_image; the bytes are the caller's.
SERVDB_HIDDEN void _cdbr_release(struct cdbr *cdb);

// The database's header, checked at open: cdb::kHeaderSize bytes, laid out
// as cdb_format.h says. Its owner reads the fields the reader does not
// (the identity of the source).
SERVDB_HIDDEN const unsigned char *_cdbr_header(const struct cdbr *cdb);

// The number of keys stored: the occupied slots.
SERVDB_HIDDEN uint64_t _cdbr_keys(const struct cdbr *cdb);

}  // extern "C"

#endif  // SERVDB_CDBR_IMAGE_H
