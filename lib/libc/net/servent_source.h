// servdb: the freshness rule, which says when a compiled database answers
// for its services file. The one identity of a file, its one comparison,
// and where a database's header records it; used by the primitives, the
// shared images, the command's compiler and writer, and `servdb status`
// (C++, internal to the library).
//
// The rule: a database is current while stat(2) still describes its
// source as it was at build time (any write changes the ctime, so an edit
// that restores the mtime shows); stale when the size differs; otherwise (a
// copy with cp -p, a restored backup, another file system) the digest of
// the source's bytes decides.
#ifndef SERVDB_SERVENT_SOURCE_H
#define SERVDB_SERVENT_SOURCE_H

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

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

// The rule: whether `cdb` is current for the services file at `path`, whose
// stat(2) is `st`. Reads the file only when its size is the recorded one
// but its stat is not.
SERVDB_HIDDEN bool _servent_source_current(const struct cdbr *cdb,
                                           const struct stat *st,
                                           const char *path);

}  // extern "C"

#endif  // SERVDB_SERVENT_SOURCE_H
