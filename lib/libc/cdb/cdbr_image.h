// servdb: the reader over a database image that its caller holds in memory
// (internal to the library; the primitives' shared images use it).
#ifndef SERVDB_CDBR_IMAGE_H
#define SERVDB_CDBR_IMAGE_H

#include <stddef.h>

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

}  // extern "C"

#endif  // SERVDB_CDBR_IMAGE_H
