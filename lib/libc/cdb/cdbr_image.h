// servdb: the reader's internal calls, for the library's primitives and the
// command: opening with the key test of the records' owner, over a file or
// over a database image that the caller holds in memory, the verdict on an
// image, and what else the command reads of a database.
#ifndef SERVDB_CDBR_IMAGE_H
#define SERVDB_CDBR_IMAGE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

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

// The same over the database open on `fd`, which the caller opened from
// `path` with O_NONBLOCK (`st` its fstat: the reader's descriptors are
// told from the program's by that flag), and which the reader takes over
// when it succeeds: its header block is read from `fd`, later blocks too while
// `fd` names that file (else from `path`, opened again). Null, `fd` still
// the caller's, with errno set: EINVAL when it is not a valid database,
// ENOMEM, or the read's errno.
SERVDB_HIDDEN struct cdbr *_cdbr_open_fd(const char *path, int fd,
                                         const struct stat *st,
                                         struct cdbr_key_test keys);

// A call of the library starts on this thread: a reader's descriptor is
// proven again before the call reads through it. Every entry point that
// may read a database block calls it first.
SERVDB_HIDDEN void _cdbr_new_call(void);

// A reader over the `size` bytes at `image`, a whole database file read into
// memory, every block checked first, that tells keys apart with `keys`
// (`keys.is` not null). The caller keeps the bytes readable and unchanged
// until _cdbr_release. Null with errno EINVAL when they are not a valid
// database or a block fails its check, ENOMEM when memory is out.
SERVDB_HIDDEN struct cdbr *_cdbr_open_image(const void *image, size_t size,
                                            struct cdbr_key_test keys);

// What a reader has found since its open: kWhole while nothing; kDamaged
// when a block it read failed its check, kChanged when the file at its path
// was no longer the one it opened, kUnreadable when a block could not be
// read or held (`*why`, when not null, is then the errno: a read's, or
// ENOMEM). From the first such fault on, the reader answers no probe that
// needs a block it has not yet read.
SERVDB_HIDDEN servdb::cdb::Verdict _cdbr_fault(const struct cdbr *cdb,
                                               int *why);

// Where _cdbr_check found damage.
struct cdbr_damage {
  uint32_t block;  // the first block that fails its check
  enum Part { kHeader, kRecords, kIndex, kSlots } part;  // what it holds
  // The first record that lies in it, found through the index (when the
  // blocks that hold the index entries hold their checks): its number in
  // file order, from 0, and its bytes in that block as they are now (null,
  // 0 when its head is not there).
  bool has_record;
  uint32_t record;
  const void *data;
  size_t len;
};

// Checks the `size` bytes at `image`, a whole file: kOld, kInvalid,
// kDamaged with `*d` saying where, or kWhole when every block holds.
SERVDB_HIDDEN servdb::cdb::Verdict _cdbr_check(const void *image, size_t size,
                                               struct cdbr_damage *d);

// Frees a reader and the blocks it read (not the bytes of an image, which
// are the caller's): _cdbr_close.
SERVDB_HIDDEN void _cdbr_release(struct cdbr *cdb);

// The database's header, checked at open: cdb::kHeaderSize bytes, laid out
// as cdb_format.h says. Its owner reads the fields the reader does not
// (the identity of the source).
SERVDB_HIDDEN const unsigned char *_cdbr_header(const struct cdbr *cdb);

// The number of keys stored, the occupied slots, in `*keys`; false when a
// block of the slot table cannot be had.
SERVDB_HIDDEN bool _cdbr_keys(const struct cdbr *cdb, uint64_t *keys);

}  // extern "C"

#endif  // SERVDB_CDBR_IMAGE_H
