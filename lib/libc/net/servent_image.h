// servdb: the compiled databases held once per process and shared by every
// state that opens them, and the services texts held alike (C++, internal
// to the library). servent_image.cc describes the cache: what it keeps,
// when it checks, how threads meet.
#ifndef SERVDB_SERVENT_IMAGE_H
#define SERVDB_SERVENT_IMAGE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "support/macros.h"

struct cdbr;
namespace servdb {
struct servent_text;
}

// One database image as some call found it valid, and current, under a
// given state of the files. Reference counted; a state holds one reference
// while sd->cdb points into it.
struct servent_image;

extern "C" {

// The default locations. Sets `*image` to a referenced image of the
// compiled database `database` and returns true when that database is valid
// and current for the services file `services` (or the services file is
// gone); returns false when the services file is to be read instead, with
// errno ENOENT, or the errno of what failed for the moment (memory,
// descriptors, a read), a verdict no later call inherits. While the
// services file answers, the database file is looked at once per 10 ms
// (servent_image.cc), unless `look_now`.
SERVDB_HIDDEN bool _servent_image_default(const char *services,
                                          const char *database,
                                          struct servent_image **image,
                                          bool look_now);

// The same for a caller whose "false" lets the services file itself answer
// (the name-service module, which `files` follows): a database found not
// current stays so while its file is unchanged, at the cost of one stat of
// it, whatever the services file does meanwhile. A services file put back
// as the database was built from it answers alike; one removed meanwhile is
// not answered from the database, as _servent_image_default's callers are,
// until the database changes.
SERVDB_HIDDEN bool _servent_image_database(const char *services,
                                           const char *database,
                                           struct servent_image **image);

// A file the caller chose, or the defaults' services text. The referenced
// image (of a database, or of a services text) cached for `path` when
// `path` still names the very file it was read from; otherwise null, with
// `*stale` set when an image was cached for another file at `path`. Makes no
// system call but one stat, and none when nothing is cached for `path`.
SERVDB_HIDDEN struct servent_image *_servent_image_path(const char *path,
                                                        bool *stale);

// Opens the compiled database open on `fd` (opened from `path`; `st` is
// its fstat), whose reader takes `fd` over, and caches it for `path`. Null,
// `fd` still the caller's, with errno set when it cannot be read (the
// system call's errno), is not a valid database (EINVAL), or memory is
// out.
SERVDB_HIDDEN struct servent_image *_servent_image_load(const char *path,
                                                        int fd,
                                                        const struct stat *st);

// The regular file open on `fd`, with `*st` its fstat, read whole into
// memory of its own (to be freed with free) followed by `pad` zero bytes;
// `*st` is then the stat it was read under, a file that changed meanwhile
// read again. Null with errno set: EINVAL when it is not a regular file of
// at most `limit` bytes, the read's errno, EAGAIN when it kept changing, or
// ENOMEM.
SERVDB_HIDDEN void *_servent_image_read(int fd, struct stat *st, uint64_t limit,
                                        size_t pad);

// An image of the services text `text` (malloc'd, split from the file at
// `path` whose stat was `*st`), which it takes over, even when this fails;
// cached for `path` unless the file changed too lately for its stat to
// tell a further change. Null (errno ENOMEM) when memory is out.
SERVDB_HIDDEN struct servent_image *_servent_image_add_text(
    const char *path, servdb::servent_text *text, const struct stat *st);

// The entries of a text image; null for a database's.
SERVDB_HIDDEN const servdb::servent_text *_servent_image_text(
    const struct servent_image *image);

// Forgets the image cached for `path`, which no longer names a file that
// is held (a database, or a services text small enough).
SERVDB_HIDDEN void _servent_image_forget(const char *path);

// The reader of a database's image.
SERVDB_HIDDEN struct cdbr *_servent_image_cdb(
    const struct servent_image *image);

// Drops a reference; null is accepted.
SERVDB_HIDDEN void _servent_image_release(struct servent_image *image);

#ifdef SERVDB_ASSERTS
// For the tests (servent_image.cc).
SERVDB_HIDDEN void _servent_image_test_marks(bool on);
#endif

}  // extern "C"

#endif  // SERVDB_SERVENT_IMAGE_H
