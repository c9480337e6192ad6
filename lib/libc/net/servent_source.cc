// The freshness rule (servent_source.h): a database against its source.

#include "net/servent_source.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "cdb/cdbr_image.h"
#include "cdb/sha256.h"
#include "support/io.h"

// Compares a database's recorded source with the services file, cheapest test first. Type and size
// can reject at once, and a matching stat can accept without opening the file. Failing both, a
// SHA-256 of the bytes decides, and a failed open, fstat or hash leaves its errno in *unread.
static_assert(sizeof(servent_source::digest) == servdb::cdb::kDigestSize);

extern "C" void _servent_source_recorded(const struct cdbr *cdb,
                                         struct servent_source *id) {
  *id = servdb::get_source(_cdbr_header(cdb));
}

extern "C" bool _servent_source_current(const struct cdbr *cdb,
                                        const struct timespec *built,
                                        const struct stat *st, const char *path,
                                        int *unread) {
  *unread = 0;
  if (!S_ISREG(st->st_mode)) return false;
  struct servent_source src;
  _servent_source_recorded(cdb, &src);
  struct servent_source now = servdb::source_of(*st);
  if (src.size != now.size) return false;
  // A recorded ctime of 100 s and 0 ns spans two seconds, so the stat alone suffices only when
  // `built` is 102 s or later.
  if (servdb::same_file(src, now) && !servdb::restamp_possible(src, *built))
    return true;
  int fd = servdb::support::retry_eintr(
      [&] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (fd == -1) {
    *unread = errno;
    return false;
  }
  unsigned char digest[servdb::cdb::kDigestSize];
  struct stat again;
  bool same = false;
  // The path may name another file since the caller's stat, so the opened one is checked before
  // hashing.
  if (fstat(fd, &again) != 0)
    *unread = errno;
  else if (S_ISREG(again.st_mode) && uint64_t(again.st_size) == src.size) {
    if (_servdb_sha256_fd(fd, digest))
      same = memcmp(digest, src.digest, sizeof digest) == 0;
    else
      *unread = errno;
  }
  close(fd);
  return same;
}
