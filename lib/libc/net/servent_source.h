// servdb: the freshness rule, which says when a compiled database answers
// for its services file. The one identity of a file, its one comparison,
// and where a database's header records it; used by the primitives, the
// shared images, the command's compiler and writer, and `servdb status`
// (C++, internal to the library).
//
// The rule: a database is current while stat(2) still describes its
// source as it was at build time (any write changes the ctime, so an edit
// that restores the mtime shows), provided the database was written once
// the clock had left the ctime's stamp behind (below); stale when the size
// differs; otherwise (a copy with cp -p, a restored backup, another file
// system, a stamp a later write could repeat) the digest of the source's
// bytes decides.
//
// A file system stamps a change with the clock cut to its granularity: a
// tick, or whole seconds (ext4 with small inodes, ext2/3), or two (FAT). A
// write in the same tick as the one stat(2) recorded, of the same size,
// leaves the stat as it was. So the recorded stat is trusted only when the
// database's own modification time lies past the span of the recorded
// ctime; the builder waits for that before it reads the file, and a
// database of an older build whose stat could still be repeated is judged
// by its digest.
#ifndef SERVDB_SERVENT_SOURCE_H
#define SERVDB_SERVENT_SOURCE_H

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "cdb/cdb_format.h"
#include "support/macros.h"

struct cdbr;

// A file as stat(2) described it and, for a database's source, the SHA-256
// of its bytes (zero where unknown). A source read from a stream has only
// its size and digest: the other fields are zero.
struct servent_source {
  uint64_t dev;       // st_dev
  uint64_t ino;       // st_ino
  uint64_t size;      // st_size
  int64_t mtime_sec;  // st_mtim
  uint32_t mtime_nsec;
  int64_t ctime_sec;  // st_ctim
  uint32_t ctime_nsec;
  unsigned char digest[servdb::cdb::kSourceDigestSize];
};

namespace servdb {

// The identity of the file that `st` describes; no digest.
inline struct servent_source source_of(const struct stat &st) {
  struct servent_source id = {};
  id.dev = uint64_t(st.st_dev);
  id.ino = uint64_t(st.st_ino);
  id.size = uint64_t(st.st_size);
  id.mtime_sec = int64_t(st.st_mtim.tv_sec);
  id.mtime_nsec = uint32_t(st.st_mtim.tv_nsec);
  id.ctime_sec = int64_t(st.st_ctim.tv_sec);
  id.ctime_nsec = uint32_t(st.st_ctim.tv_nsec);
  return id;
}

// The comparison: the same file, unchanged. Device, inode, size, and both
// times to the nanosecond; the digest is not compared.
inline bool same_file(const struct servent_source &a,
                      const struct servent_source &b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec &&
         a.ctime_sec == b.ctime_sec && a.ctime_nsec == b.ctime_nsec;
}

// How long after a change stamped `sec`.`nsec` a later change may still
// get the same stamp, in ns: the coarsest granularity the stamp fits. A
// stamp of whole seconds may be of a file system that keeps whole seconds
// (an odd one) or two (an even one, FAT's); otherwise a stamp of k trailing
// decimal zeros may be of one that keeps 10^k ns, and one of no zero is of
// a tick of the clock, after which the next stamp is later.
constexpr int64_t stamp_span_ns(int64_t sec, uint32_t nsec) {
  if (nsec == 0) return sec % 2 != 0 ? 1000000000 : 2000000000;
  int64_t span = 1;
  for (; nsec % 10 == 0; nsec /= 10) span *= 10;
  return span;
}

// How long from the instant `at` a change could still be stamped
// `sec`.`nsec`, in ns (0 when none could): until the stamp's span has
// passed. A stamp ahead of `at` (a clock set back) counts in full.
constexpr int64_t restamp_ns(int64_t sec, uint32_t nsec,
                             const struct timespec &at) {
  // Seconds further apart than any span need no nanoseconds.
  if (int64_t(at.tv_sec) > sec + 3) return 0;
  if (int64_t(at.tv_sec) < sec - 3) return INT64_MAX;
  int64_t ahead = (sec - int64_t(at.tv_sec)) * 1000000000 +
                  (int64_t(nsec) - int64_t(at.tv_nsec)) +
                  stamp_span_ns(sec, nsec);
  return ahead > 0 ? ahead : 0;
}

// Whether a change at or after `at` could leave the stat that `id` records
// as it is: its ctime, which every change sets from the clock, could be
// stamped again.
constexpr bool restamp_possible(const struct servent_source &id,
                                const struct timespec &at) {
  return restamp_ns(id.ctime_sec, id.ctime_nsec, at) != 0;
}

// Whether a recorded source was read from a stream (size and digest alone).
inline bool from_stream(const struct servent_source &id) {
  return id.dev == 0 && id.ino == 0 && id.mtime_sec == 0 &&
         id.mtime_nsec == 0 && id.ctime_sec == 0 && id.ctime_nsec == 0;
}

// Where a database header (cdb::kHeaderSize bytes) records its source: the
// writer puts it there, the library reads it back.
inline void put_source(const struct servent_source &id, unsigned char *h) {
  namespace fmt = cdb;
  fmt::store_u64(h + fmt::kSourceDevAt, id.dev);
  fmt::store_u64(h + fmt::kSourceInoAt, id.ino);
  fmt::store_u64(h + fmt::kSourceSizeAt, id.size);
  fmt::store_u64(h + fmt::kSourceMtimeSecAt, uint64_t(id.mtime_sec));
  fmt::store_u32(h + fmt::kSourceMtimeNsecAt, id.mtime_nsec);
  fmt::store_u64(h + fmt::kSourceCtimeSecAt, uint64_t(id.ctime_sec));
  fmt::store_u32(h + fmt::kSourceCtimeNsecAt, id.ctime_nsec);
  memcpy(h + fmt::kSourceDigestAt, id.digest, sizeof id.digest);
}

inline struct servent_source get_source(const unsigned char *h) {
  namespace fmt = cdb;
  struct servent_source id;
  id.dev = fmt::load_u64(h + fmt::kSourceDevAt);
  id.ino = fmt::load_u64(h + fmt::kSourceInoAt);
  id.size = fmt::load_u64(h + fmt::kSourceSizeAt);
  id.mtime_sec = int64_t(fmt::load_u64(h + fmt::kSourceMtimeSecAt));
  id.mtime_nsec = fmt::load_u32(h + fmt::kSourceMtimeNsecAt);
  id.ctime_sec = int64_t(fmt::load_u64(h + fmt::kSourceCtimeSecAt));
  id.ctime_nsec = fmt::load_u32(h + fmt::kSourceCtimeNsecAt);
  memcpy(id.digest, h + fmt::kSourceDigestAt, sizeof id.digest);
  return id;
}

}  // namespace servdb

extern "C" {

// The source that the open database `cdb` records.
SERVDB_HIDDEN void _servent_source_recorded(const struct cdbr *cdb,
                                            struct servent_source *id);

// The rule: whether `cdb`, a database file last modified at `built`, is
// current for the services file at `path`, whose stat(2) is `st`. Reads the
// file only when its size is the recorded one but its stat is not, or is
// one that a write after `built` could repeat. `*unread` is the errno of an
// open or a read of the file that failed (false then says only that it
// could not be told), else 0.
SERVDB_HIDDEN bool _servent_source_current(const struct cdbr *cdb,
                                           const struct timespec *built,
                                           const struct stat *st,
                                           const char *path, int *unread);

}  // extern "C"

#endif  // SERVDB_SERVENT_SOURCE_H
