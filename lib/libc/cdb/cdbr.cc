// Reader of the compiled database: keys and values, read block by block.
//
// Opening a file reads its header block alone and checks it: its check, its
// fields and the layout they give. A probe then reads, with pread, only the
// blocks it needs, each the first time this reader needs it, and checks it
// before any byte of it is used; checked blocks are kept for the reader's
// life, so that a record it gave stays readable until _cdbr_close. The
// reader keeps a descriptor of its own on the file, and before it reads
// through it in a call of the library proves by fstat that it still names
// the very file the header was read from: programs close descriptors they
// did not open (a daemon after fork, closefrom) and reuse their numbers. A
// descriptor found lost is given up, never closed or read again, and the path
// opened anew; so a database replaced by rename goes on answering from the file
// its reader opened, until the process takes up the new one. A block that fails
// its check, or a path that no longer names that file, is a fault: the reader
// answers nothing more that it would have to read for (_cdbr_fault). Everything
// reached through a block (index entries, slots, record lengths) is checked
// against the header's bounds at each use all the same, since a file can be
// made whose checks hold: by comparing remaining lengths, so that no sum can
// wrap and no address past a block is ever formed. What a slot's key is, inside
// its record, the records' owner says through the key test it hands over at
// open (cdbr_image.h), with the same care.
//
// Threads: blocks, and a descriptor opened anew, are published with one
// compare-and-swap each; a thread that loses the race frees its own and
// takes the winner's. No lock, no wait, and a fork at any moment leaves
// the child a consistent reader (reads with pread share no offset).

#include "cdbr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cdb/cdb_format.h"
#include "cdb/cdbr_image.h"
#include "support/io.h"

namespace cdb = servdb::cdb;
using servdb::cdb::Verdict;
using servdb::support::close_keep_errno;
using servdb::support::retry_eintr;

namespace {

constexpr uint32_t kPayload = uint32_t(cdb::kBlockPayload);

// The file a reader was opened on, as fstat described it: which file, and
// its contents' size and time. Not its ctime, which the file's last link
// going (a rebuild renamed over it) changes as well as a write does; a
// write that puts the mtime back leaves bytes whose blocks fail their
// checks, unless they are the same bytes.
struct FileId {
  uint64_t dev, ino, size;
  int64_t mtime_sec;
  long mtime_nsec;
};

FileId id_of(const struct stat &st) {
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
          int64_t(st.st_mtim.tv_sec), long(st.st_mtim.tv_nsec)};
}

bool same_id(const FileId &a, const FileId &b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

// The header's layout, as the header block gives it.
struct Layout {
  uint32_t entries, slots, index, slot_table, records, records_end, blocks;
  cdb::Seed seed;
};

// Reads the layout from the header block's payload `h` of a file of `size`
// bytes; false when the fields are not those of a valid database or the
// parts do not lie where the format puts them. The block's check is the
// caller's.
bool read_layout(const unsigned char *h, uint64_t size, Layout *l) {
  if (!cdb::is_database_head(h, cdb::kHeaderSize) ||
      !cdb::version_known(cdb::load_u32(h + cdb::kVersionAt)) ||
      cdb::load_u32(h + cdb::kBlockSizeAt) != cdb::kBlockSize ||
      cdb::load_u32(h + cdb::kFileSizeAt) != size ||
      size % cdb::kBlockSize != 0 || size < 2 * cdb::kBlockSize)
    return false;
  l->blocks = uint32_t(size / cdb::kBlockSize);
  l->seed = {cdb::load_u64(h + cdb::kSeedAt),
             cdb::load_u64(h + cdb::kSeedAt + 8)};
  l->entries = cdb::load_u32(h + cdb::kRecordCountAt);
  l->slots = cdb::load_u32(h + cdb::kSlotCountAt);
  l->index = cdb::load_u32(h + cdb::kIndexAt);
  l->slot_table = cdb::load_u32(h + cdb::kSlotsAt);
  l->records = cdb::load_u32(h + cdb::kRecordsAt);
  uint64_t records_end =
      uint64_t{l->records} + cdb::load_u32(h + cdb::kRecordsSizeAt);
  // 64-bit sums: none of them can overflow.
  uint64_t index_end =
      uint64_t{l->index} + uint64_t{l->entries} * cdb::kIndexEntrySize;
  uint64_t table_end =
      uint64_t{l->slot_table} + uint64_t{l->slots} * cdb::kSlotSize;
  if (l->records != kPayload ||
      l->index != cdb::block_start_after(records_end) ||
      l->slot_table != cdb::block_start_after(index_end) || l->slots == 0 ||
      cdb::block_start_after(table_end) != uint64_t{l->blocks} * kPayload)
    return false;
  l->records_end = uint32_t(records_end);
  return true;
}

// Whether the block of `index` whose bytes are at `b` holds its check.
bool block_holds(const Layout &l, uint32_t index, const unsigned char *b) {
  return cdb::load_u32(b + kPayload) == cdb::block_check(l.seed, index, b);
}

}  // namespace

// A part of the reader's tables: each block's bytes, once checked (null
// before), and for a record that runs over blocks, a copy of its blocks'
// payloads one after another, by its first block. Made on first use, so
// that a reader's memory grows only with the blocks it has read.
constexpr uint32_t kLeafBlocks = 256;
struct Leaf {
  const unsigned char *block[kLeafBlocks];
  const unsigned char *span[kLeafBlocks];
};

struct cdbr {
  Layout l;
  struct cdbr_key_test keys;
  unsigned char header[cdb::kHeaderSize];
  // Where blocks come from: the whole file in memory, every block checked
  // at open (the caller's); else the file at `path`, read again as needed.
  const unsigned char *image;
  char *path;
  FileId id;
  // Block b's entries lie in leaf b / kLeafBlocks; the bytes they point to
  // are ours to free unless they lie in `image`.
  Leaf **leaf;
  int fd;           // on the file, -1 for an image (or when none can be had)
  int fault;        // a Verdict: kWhole until the first fault, then that one
  int fault_errno;  // for a kUnreadable fault: why (ENOMEM, a read's errno)
};

namespace {

// Records the first fault, with errno, which says why for kUnreadable.
void set_fault(struct cdbr *c, Verdict f) {
  int err = errno != 0 ? errno : EIO;
  int none = int(Verdict::kWhole);
  // The errno first: whoever sees the fault may read it.
  if (__atomic_load_n(&c->fault, __ATOMIC_RELAXED) == none)
    __atomic_store_n(&c->fault_errno, err, __ATOMIC_RELAXED);
  __atomic_compare_exchange_n(&c->fault, &none, int(f), false, __ATOMIC_RELEASE,
                              __ATOMIC_RELAXED);
}

// The reader whose descriptor this thread proved last, in the call of the
// library it is in (null once another call starts: _cdbr_new_call). Within
// one call no other code of the program runs on the thread, so the
// descriptor needs proving once a call, not before each read; between
// calls the program may have closed it and reused its number.
__thread const struct cdbr *proven __attribute__((tls_model("initial-exec"))) =
    nullptr;

// Whether `fd`, which names the reader's file, is the reader's own open
// file, which it may close. The reader's are opened with O_NONBLOCK, a
// status flag of the open file that has no effect on a regular file and
// that programs do not give one: a descriptor the program opened on the
// database at a number the reader lost lacks it, and is never taken for
// the reader's and closed.
bool marked_ours(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_NONBLOCK) != 0;
}

// Whether the descriptor `fd` names the reader's file.
bool names_ours(const struct cdbr *c, int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && same_id(id_of(st), c->id);
}

// A descriptor that names the reader's file, proven in this call; -1, with
// the fault set, when there is none to be had. `recheck` proves it again
// even so (a read through it failed).
int file_fd(struct cdbr *c, bool recheck) {
  for (int tries = 0; tries < 2; ++tries) {
    int fd = __atomic_load_n(&c->fd, __ATOMIC_ACQUIRE);
    if (fd >= 0 && proven == c && !recheck) return fd;
    if (fd >= 0 && names_ours(c, fd)) {
      proven = c;
      return fd;
    }
    // Lost: closed by the program, its number perhaps reused. Not ours to
    // close any more.
    recheck = false;
    int fresh = retry_eintr(
        [&] { return open(c->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
    if (fresh < 0) {
      set_fault(c, errno == ENOENT ? Verdict::kChanged : Verdict::kUnreadable);
      return -1;
    }
    if (!names_ours(c, fresh)) {
      close(fresh);
      set_fault(c, Verdict::kChanged);
      return -1;
    }
    if (__atomic_compare_exchange_n(&c->fd, &fd, fresh, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      proven = c;
      return fresh;
    }
    close(fresh);  // another thread's took its place: prove that one
  }
  set_fault(c, Verdict::kUnreadable);
  return -1;
}

// Whether a read of `fd` that failed with EIO met the file's end (read_at's
// EIO for a file that ended early) rather than a device that could not
// read: the file is now shorter than `end` bytes. errno is kept.
bool ended_before(int fd, uint64_t end) {
  int saved = errno;
  struct stat st;
  bool shorter = fstat(fd, &st) == 0 && uint64_t(st.st_size) < end;
  errno = saved;
  return shorter;
}

// Reads block `b` of the reader's file into `to` and checks it; false, with
// the fault set, when the file is no longer the one opened, cannot be read,
// or the block fails its check. A read through a descriptor proven earlier
// in the call that fails either way is made again once it is proven anew:
// a failed check means damage only when the descriptor still names the file.
bool read_block(struct cdbr *c, uint32_t b, unsigned char *to) {
  bool recheck = false;
  for (;;) {
    bool trusted = proven == c;
    int fd = file_fd(c, recheck);
    if (fd < 0) return false;
    if (servdb::support::read_at(fd, to, cdb::kBlockSize,
                                 off_t(uint64_t{b} * cdb::kBlockSize))) {
      if (block_holds(c->l, b, to)) return true;
      if (!trusted || recheck) {
        set_fault(c, Verdict::kDamaged);
        return false;
      }
    } else if (!trusted || recheck) {
      // Shorter than it was, or unreadable: either way not to be answered
      // from.
      bool shorter =
          errno == EIO && ended_before(fd, (uint64_t{b} + 1) * cdb::kBlockSize);
      set_fault(c, shorter ? Verdict::kChanged : Verdict::kUnreadable);
      return false;
    }
    recheck = true;
  }
}

// The leaf that holds block b's entries, made on first use; null (errno
// ENOMEM) when memory is out.
Leaf *leaf_of(struct cdbr *c, uint32_t b) {
  Leaf **at = &c->leaf[b / kLeafBlocks];
  Leaf *p = __atomic_load_n(at, __ATOMIC_ACQUIRE);
  if (p != nullptr) return p;
  auto *fresh = static_cast<Leaf *>(calloc(1, sizeof(Leaf)));
  if (fresh == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (__atomic_compare_exchange_n(at, &p, fresh, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    return fresh;
  free(fresh);
  return p;  // another thread's
}

// Block `b`'s bytes, checked; null when it cannot be had (a fault, or
// memory out).
const unsigned char *get_block(struct cdbr *c, uint32_t b) {
  SERVDB_ASSERT(b < c->l.blocks);
  if (c->image != nullptr) return c->image + size_t{b} * cdb::kBlockSize;
  Leaf *leaf = leaf_of(c, b);
  const unsigned char **at =
      leaf != nullptr ? &leaf->block[b % kLeafBlocks] : nullptr;
  const unsigned char *p =
      at != nullptr ? __atomic_load_n(at, __ATOMIC_ACQUIRE) : nullptr;
  if (p != nullptr || __atomic_load_n(&c->fault, __ATOMIC_RELAXED) != 0)
    return p;
  auto *buf = at != nullptr
                  ? static_cast<unsigned char *>(malloc(cdb::kBlockSize))
                  : nullptr;
  if (buf == nullptr) {
    // A probe that cannot read what it needs must not pass for a miss: the
    // reader gives up, and the next call opens the database anew.
    errno = ENOMEM;
    set_fault(c, Verdict::kUnreadable);
    return nullptr;
  }
  if (!read_block(c, b, buf)) {
    free(buf);
    return nullptr;
  }
  const unsigned char *none = nullptr;
  if (__atomic_compare_exchange_n(at, &none, buf, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    return buf;
  free(buf);
  return none;  // another thread's, the same bytes
}

// The payloads of blocks b .. b + n - 1 one after another: a record that
// runs over them, read once.
const unsigned char *get_span(struct cdbr *c, uint32_t b, uint32_t n) {
  Leaf *leaf = leaf_of(c, b);
  if (leaf == nullptr) {
    set_fault(c, Verdict::kUnreadable);
    return nullptr;
  }
  const unsigned char **at = &leaf->span[b % kLeafBlocks];
  const unsigned char *p = __atomic_load_n(at, __ATOMIC_ACQUIRE);
  if (p != nullptr) return p;
  auto *buf = static_cast<unsigned char *>(malloc(size_t{n} * kPayload));
  if (buf == nullptr) {
    errno = ENOMEM;
    set_fault(c, Verdict::kUnreadable);
    return nullptr;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char *blk = get_block(c, b + i);
    if (blk == nullptr) {
      free(buf);
      return nullptr;
    }
    memcpy(buf + size_t{i} * kPayload, blk, kPayload);
  }
  const unsigned char *none = nullptr;
  if (__atomic_compare_exchange_n(at, &none, buf, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    return buf;
  free(buf);
  return none;
}

}  // namespace

extern "C" void _cdbr_new_call(void) { proven = nullptr; }

namespace {

// The `n` bytes at logical offset `at`, which lie in one block: a pointer
// into it, or null.
const unsigned char *bytes_at(struct cdbr *c, uint32_t at, uint32_t n) {
  uint32_t b = at / kPayload, o = at % kPayload;
  if (b >= c->l.blocks || kPayload - o < n) return nullptr;
  const unsigned char *blk = get_block(c, b);
  return blk != nullptr ? blk + o : nullptr;
}

// The record whose length field is at logical offset `off`, if it lies
// wholly inside the record area, where the format puts records.
bool record_at(struct cdbr *c, uint32_t off, const unsigned char **data,
               size_t *len) {
  const Layout &l = c->l;
  if (off < l.records || off > l.records_end ||
      l.records_end - off < cdb::kRecordHeadSize)
    return false;
  const unsigned char *head = bytes_at(c, off, cdb::kRecordHeadSize);
  if (head == nullptr) return false;
  uint32_t n = cdb::load_u32(head);
  if (n > l.records_end - off - cdb::kRecordHeadSize) return false;
  uint32_t o = off % kPayload;
  if (n <= kPayload - o - cdb::kRecordHeadSize) {
    *data = head + cdb::kRecordHeadSize;
  } else {
    // Only a record that starts a block runs over blocks.
    if (o != 0) return false;
    uint64_t total = uint64_t{cdb::kRecordHeadSize} + n;
    const unsigned char *s = get_span(
        c, off / kPayload, uint32_t((total + kPayload - 1) / kPayload));
    if (s == nullptr) return false;
    *data = s + cdb::kRecordHeadSize;
  }
  *len = n;
  return true;
}

// A reader over the checked header block `h` of a file of `size` bytes,
// with room for its tables; null with errno EINVAL (not a valid database)
// or ENOMEM.
struct cdbr *make_reader(const unsigned char *h, uint64_t size,
                         struct cdbr_key_test keys, const char *path) {
  Layout l;
  if (!read_layout(h, size, &l) || !block_holds(l, 0, h)) {
    errno = EINVAL;
    return nullptr;
  }
  size_t leaves = (size_t{l.blocks} + kLeafBlocks - 1) / kLeafBlocks;
  // The table holds pointers to leaves, not leaves.
  size_t tables =
      leaves * sizeof(Leaf *);  // NOLINT(bugprone-sizeof-expression)
  size_t path_len = path != nullptr ? strlen(path) + 1 : 0;
  auto *c = static_cast<struct cdbr *>(
      calloc(1, sizeof(struct cdbr) + tables + path_len));
  if (c == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  c->l = l;
  c->keys = keys;
  memcpy(c->header, h, sizeof c->header);
  c->fd = -1;
  c->leaf = reinterpret_cast<Leaf **>(c + 1);
  if (path != nullptr) {
    c->path = reinterpret_cast<char *>(c->leaf + leaves);
    memcpy(c->path, path, path_len);
  }
  return c;
}

}  // namespace

extern "C" struct cdbr *_cdbr_open_fd(const char *path, int fd,
                                      const struct stat *st,
                                      struct cdbr_key_test keys) {
  SERVDB_ASSERT(keys.is != nullptr && path != nullptr);
  // A valid file is at least two blocks and, its size being a u32 field,
  // below 4 GiB; checking first keeps folders and huge files unread.
  if (!S_ISREG(st->st_mode) || st->st_size < off_t(2 * cdb::kBlockSize) ||
      uint64_t(st->st_size) > UINT32_MAX) {
    errno = EINVAL;
    return nullptr;
  }
  // A write while the header is read changes the file's mtime, which the
  // first read of another block then sees; a read it tore fails the check.
  unsigned char h[cdb::kBlockSize];
  if (!servdb::support::read_at(fd, h, sizeof h, 0)) {
    // Shorter than its stat said: no database. A read that failed says
    // nothing of the file.
    if (errno == EIO && ended_before(fd, sizeof h)) errno = EINVAL;
    return nullptr;
  }
  struct cdbr *c = make_reader(h, uint64_t(st->st_size), keys, path);
  if (c == nullptr) return nullptr;
  c->id = id_of(*st);
  c->fd = fd;
  proven = c;  // by the caller's fstat, just now
  return c;
}

extern "C" struct cdbr *_cdbr_open_keyed(const char *path,
                                         struct cdbr_key_test keys) {
  int fd = retry_eintr(
      [&] { return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (fd == -1) return nullptr;
  struct stat st;
  struct cdbr *c =
      fstat(fd, &st) == 0 ? _cdbr_open_fd(path, fd, &st, keys) : nullptr;
  if (c == nullptr) close_keep_errno(fd);
  return c;
}

extern "C" struct cdbr *_cdbr_open_image(const void *image, size_t size,
                                         struct cdbr_key_test keys) {
  SERVDB_ASSERT(keys.is != nullptr);
  const auto *bytes = static_cast<const unsigned char *>(image);
  if (size < 2 * cdb::kBlockSize || !cdb::fits_u32(size)) {
    errno = EINVAL;
    return nullptr;
  }
  struct cdbr *c = make_reader(bytes, size, keys, nullptr);
  if (c == nullptr) return nullptr;
  for (uint32_t b = 0; b < c->l.blocks; ++b) {
    const unsigned char *blk = bytes + size_t{b} * cdb::kBlockSize;
    if (!block_holds(c->l, b, blk)) {
      free(c);
      errno = EINVAL;
      return nullptr;
    }
  }
  c->image = bytes;
  return c;
}

extern "C" void _cdbr_close(struct cdbr *cdb) {
  if (cdb == nullptr) return;
  // A descriptor the program closed and reused is the program's now, even
  // one on this file (see marked_ours). One still on
  // the file is ours, however the file changed since (written over in
  // place, its contents are no longer those opened).
  struct stat st;
  if (cdb->fd >= 0 && fstat(cdb->fd, &st) == 0 &&
      uint64_t(st.st_dev) == cdb->id.dev &&
      uint64_t(st.st_ino) == cdb->id.ino && marked_ours(cdb->fd))
    close(cdb->fd);
  if (proven == cdb) proven = nullptr;
  for (uint32_t i = 0; i < (cdb->l.blocks + kLeafBlocks - 1) / kLeafBlocks;
       ++i) {
    Leaf *leaf = cdb->leaf[i];
    if (leaf == nullptr) continue;
    for (uint32_t b = 0; b < kLeafBlocks; ++b) {
      if (cdb->image == nullptr)
        free(const_cast<unsigned char *>(leaf->block[b]));
      free(const_cast<unsigned char *>(leaf->span[b]));
    }
    free(leaf);
  }
  free(cdb);
}

extern "C" void _cdbr_release(struct cdbr *cdb) { _cdbr_close(cdb); }

extern "C" Verdict _cdbr_fault(const struct cdbr *cdb, int *why) {
  auto f = Verdict(__atomic_load_n(&cdb->fault, __ATOMIC_ACQUIRE));
  if (why != nullptr)
    *why = f == Verdict::kWhole
               ? 0
               : __atomic_load_n(&cdb->fault_errno, __ATOMIC_RELAXED);
  return f;
}

extern "C" int _cdbr_find(struct cdbr *cdb, const void *key, size_t keylen,
                          const void **data, size_t *datalen) {
  if (cdb == nullptr || key == nullptr) return -1;
  const auto *k = static_cast<const unsigned char *>(key);
  const Layout &l = cdb->l;
  uint32_t hash = cdb::key_hash(l.seed, k, keylen);
  uint32_t slot = cdb::home_slot(hash, l.slots);
  // The table starts a block and no slot straddles two: the probe walks a
  // block's slots from the one it got, and gets the next block only when it
  // walks past the last.
  constexpr uint32_t kSlotsPerBlock = kPayload / cdb::kSlotSize;
  const uint32_t table_block = l.slot_table / kPayload;
  const unsigned char *s = nullptr;
  uint32_t left = 0;  // slots of the block from `s` on
  // At most S probes, whatever the table holds.
  for (uint32_t probes = 0; probes < l.slots; ++probes) {
    if (left == 0) {
      const unsigned char *blk =
          get_block(cdb, table_block + slot / kSlotsPerBlock);
      if (blk == nullptr) return -1;
      s = blk + size_t{slot % kSlotsPerBlock} * cdb::kSlotSize;
      left = kSlotsPerBlock - slot % kSlotsPerBlock;
    }
    uint32_t off = cdb::load_u32(s + cdb::kSlotRecordAt);
    if (off == 0) return -1;
    const unsigned char *rec;
    size_t len;
    if (cdb::load_u32(s + cdb::kSlotHashAt) == hash &&
        record_at(cdb, off, &rec, &len) &&
        cdb->keys.is(cdb->keys.ctx, rec, len,
                     cdb::load_u32(s + cdb::kSlotKeyAt), k, keylen)) {
      *data = rec;
      *datalen = len;
      return 0;
    }
    s += cdb::kSlotSize;
    --left;
    if (++slot == l.slots) {
      slot = 0;
      left = 0;
    }
  }
  return -1;
}

extern "C" uint32_t _cdbr_entries(const struct cdbr *cdb) {
  return cdb->l.entries;
}

// The reader's tables change as blocks are read; a const reader is one
// whose answers do not.
extern "C" int _cdbr_get(const struct cdbr *cdb, uint32_t index,
                         const void **data, size_t *datalen) {
  if (cdb == nullptr || index >= cdb->l.entries) return -1;
  auto *c = const_cast<struct cdbr *>(cdb);
  const unsigned char *e =
      bytes_at(c, uint32_t(c->l.index + uint64_t{index} * cdb::kIndexEntrySize),
               cdb::kIndexEntrySize);
  const unsigned char *rec;
  size_t len;
  if (e == nullptr || !record_at(c, cdb::load_u32(e), &rec, &len)) return -1;
  *data = rec;
  *datalen = len;
  return 0;
}

extern "C" const unsigned char *_cdbr_header(const struct cdbr *cdb) {
  return cdb->header;
}

extern "C" bool _cdbr_keys(const struct cdbr *cdb, uint64_t *keys) {
  auto *c = const_cast<struct cdbr *>(cdb);
  *keys = 0;
  for (uint32_t i = 0; i < c->l.slots; ++i) {
    const unsigned char *s =
        bytes_at(c, uint32_t(c->l.slot_table + uint64_t{i} * cdb::kSlotSize),
                 cdb::kSlotSize);
    if (s == nullptr) return false;
    *keys += cdb::load_u32(s + cdb::kSlotRecordAt) != 0;
  }
  return true;
}

namespace {

// The logical offset of index entry `i`'s bytes in the image, if the block
// that holds them holds its check.
const unsigned char *image_bytes(const unsigned char *image, const Layout &l,
                                 uint64_t at, uint32_t n) {
  uint64_t b = at / kPayload, o = at % kPayload;
  if (b >= l.blocks || kPayload - o < n) return nullptr;
  const unsigned char *blk = image + b * cdb::kBlockSize;
  return block_holds(l, uint32_t(b), blk) ? blk + o : nullptr;
}

// The first record that lies in block `bad`, which fails its check, found
// through the index where its blocks hold: its number and its bytes in
// that block as they are now.
void find_damaged_record(const unsigned char *image, const Layout &l,
                         uint32_t bad, struct cdbr_damage *d) {
  for (uint32_t i = 0; i < l.entries; ++i) {
    const unsigned char *e =
        image_bytes(image, l, l.index + uint64_t{i} * cdb::kIndexEntrySize,
                    cdb::kIndexEntrySize);
    if (e == nullptr) return;
    uint32_t off = cdb::load_u32(e);
    if (off < l.records || off >= l.records_end) return;
    uint32_t first = off / kPayload, o = off % kPayload;
    if (first > bad) return;
    const unsigned char *blk = image + size_t{first} * cdb::kBlockSize;
    uint64_t last = first;
    if (first != bad && kPayload - o >= cdb::kRecordHeadSize)
      last =
          (off + uint64_t{cdb::kRecordHeadSize} + cdb::load_u32(blk + o) - 1) /
          kPayload;
    if (first != bad && last < bad) continue;
    d->has_record = true;
    d->record = i;
    if (first == bad && kPayload - o >= cdb::kRecordHeadSize) {
      size_t room = kPayload - o - cdb::kRecordHeadSize;
      size_t n = cdb::load_u32(blk + o);
      d->data = blk + o + cdb::kRecordHeadSize;
      d->len = n < room ? n : room;
    }
    return;
  }
}

// What block `b` holds: every block holds one part alone.
cdbr_damage::Part part_of(const Layout &l, uint32_t b) {
  uint64_t at = uint64_t{b} * kPayload;
  if (b == 0) return cdbr_damage::kHeader;
  if (at < l.index) return cdbr_damage::kRecords;
  if (at < l.slot_table) return cdbr_damage::kIndex;
  return cdbr_damage::kSlots;
}

}  // namespace

extern "C" Verdict _cdbr_check(const void *image, size_t size,
                               struct cdbr_damage *d) {
  const auto *bytes = static_cast<const unsigned char *>(image);
  *d = cdbr_damage{};
  if (cdb::is_old_format_head(bytes, size)) return Verdict::kOld;
  Layout l;
  if (size < 2 * cdb::kBlockSize || !cdb::fits_u32(size) ||
      !read_layout(bytes, size, &l)) {
    // A header that fails its check is damage, not another kind of file.
    bool looks_whole =
        size >= 2 * cdb::kBlockSize && size % cdb::kBlockSize == 0 &&
        cdb::is_database_head(bytes, size) &&
        cdb::version_known(cdb::load_u32(bytes + cdb::kVersionAt));
    if (!looks_whole) return Verdict::kInvalid;
    l.seed = {cdb::load_u64(bytes + cdb::kSeedAt),
              cdb::load_u64(bytes + cdb::kSeedAt + 8)};
    if (block_holds(l, 0, bytes)) return Verdict::kInvalid;
    d->part = cdbr_damage::kHeader;
    return Verdict::kDamaged;
  }
  for (uint32_t b = 0; b < l.blocks; ++b) {
    if (block_holds(l, b, bytes + size_t{b} * cdb::kBlockSize)) continue;
    d->block = b;
    d->part = part_of(l, b);
    if (d->part == cdbr_damage::kRecords) find_damaged_record(bytes, l, b, d);
    return Verdict::kDamaged;
  }
  return Verdict::kWhole;
}
