// Reader of the compiled database: keys and values. The header is checked at
// open; everything reached through it (index entries, slots, record
// lengths) is checked at each use, by comparing remaining lengths so that
// no sum can wrap and no address past the mapping is ever formed. What a
// slot's key is, inside its record, the records' owner says
// (_cdbr_key_is), with the same care.

#include "cdbr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdint.h>

#include "../support/io.h"
#include "cdb_format.h"
#include "cdbr_image.h"

namespace cdb = servdb::cdb;
using servdb::support::close_keep_errno;

struct cdbr {
  const unsigned char *map;
  size_t size;
  uint32_t entries;
  uint32_t slots;
  uint32_t index;
  uint32_t slot_table;
  uint32_t records;
  uint32_t records_end;
  cdb::Seed seed;
};

namespace {

// Whether [off, off + len) lies in a file of `size` bytes past the header.
bool region_fits(uint64_t off, uint64_t len, uint64_t size) {
  return off >= cdb::kHeaderSize && off <= size && len <= size - off;
}

// Fills `*c` from the header of the mapping; false when it is not valid.
bool read_header(const unsigned char *map, size_t size, struct cdbr *c) {
  if (size < cdb::kHeaderSize || !cdb::is_database_head(map, size) ||
      !cdb::version_known(cdb::load_u32(map + cdb::kVersionAt)))
    return false;
  for (size_t i = 0; i < cdb::kReservedSize; ++i)
    if (map[cdb::kReservedAt + i] != 0) return false;
  if (cdb::load_u32(map + cdb::kFileSizeAt) != size) return false;

  c->map = map;
  c->size = size;
  c->seed.k0 = cdb::load_u64(map + cdb::kSeedAt);
  c->seed.k1 = cdb::load_u64(map + cdb::kSeedAt + 8);
  c->entries = cdb::load_u32(map + cdb::kRecordCountAt);
  c->slots = cdb::load_u32(map + cdb::kSlotCountAt);
  c->index = cdb::load_u32(map + cdb::kIndexAt);
  c->slot_table = cdb::load_u32(map + cdb::kSlotsAt);
  c->records = cdb::load_u32(map + cdb::kRecordsAt);
  uint32_t records_size = cdb::load_u32(map + cdb::kRecordsSizeAt);

  // 64-bit sums: N * 4 and S * 12 cannot overflow them.
  if (!region_fits(c->records, records_size, size)) return false;
  if (!region_fits(c->index, uint64_t{c->entries} * cdb::kIndexEntrySize, size))
    return false;
  if (!region_fits(c->slot_table, uint64_t{c->slots} * cdb::kSlotSize, size))
    return false;
  if (c->entries != 0 && c->slots == 0) return false;
  c->records_end = c->records + records_size;
  return true;
}

// The record whose length field is at `off`, if it lies wholly inside the
// record area.
bool record_at(const struct cdbr *c, uint32_t off, const unsigned char **data,
               size_t *len) {
  if (off < c->records || off > c->records_end ||
      c->records_end - off < cdb::kLengthSize)
    return false;
  uint32_t n = cdb::load_u32(c->map + off);
  if (n > c->records_end - off - cdb::kLengthSize) return false;
  *data = c->map + off + cdb::kLengthSize;
  *len = n;
  return true;
}

// A reader of its own over the checked header `c`; null (errno ENOMEM) when
// memory is out.
struct cdbr *copy_of(const struct cdbr &c) {
  struct cdbr *p = static_cast<struct cdbr *>(malloc(sizeof *p));
  if (p == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  *p = c;
  return p;
}

}  // namespace

extern "C" struct cdbr *_cdbr_open(const char *path) {
  int fd = servdb::support::retry_eintr(
      [&] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (fd == -1) return nullptr;

  struct stat st;
  if (fstat(fd, &st) == -1) {
    close_keep_errno(fd);
    return nullptr;
  }
  // A valid file is at least a header and, its size being a u32 field,
  // below 4 GiB; checking first keeps folders and huge files unmapped.
  if (!S_ISREG(st.st_mode) || st.st_size < off_t{cdb::kHeaderSize} ||
      static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close_keep_errno(fd);
  if (map == MAP_FAILED) return nullptr;

  struct cdbr header;
  if (!read_header(static_cast<const unsigned char *>(map), size, &header)) {
    munmap(map, size);
    errno = EINVAL;
    return nullptr;
  }
  struct cdbr *c = copy_of(header);
  if (c == nullptr) munmap(map, size);
  return c;
}

extern "C" struct cdbr *_cdbr_open_image(const void *image, size_t size) {
  struct cdbr header;
  if (!read_header(static_cast<const unsigned char *>(image), size, &header)) {
    errno = EINVAL;
    return nullptr;
  }
  return copy_of(header);
}

extern "C" void _cdbr_release(struct cdbr *cdb) { free(cdb); }

extern "C" int _cdbr_find(struct cdbr *cdb, const void *key, size_t keylen,
                          const void **data, size_t *datalen) {
  if (cdb == nullptr || key == nullptr || cdb->slots == 0)
    return -1;
  const unsigned char *k = static_cast<const unsigned char *>(key);
  uint32_t hash = cdb::key_hash(cdb->seed, k, keylen);
  uint32_t slot = cdb::home_slot(hash, cdb->slots);
  const unsigned char *table = cdb->map + cdb->slot_table;
  // At most S probes, whatever the table holds.
  for (uint32_t probes = 0; probes < cdb->slots; ++probes) {
    const unsigned char *s = table + size_t{slot} * cdb::kSlotSize;
    uint32_t off = cdb::load_u32(s + cdb::kSlotRecordAt);
    if (off == 0) return -1;
    const unsigned char *rec;
    size_t len;
    if (cdb::load_u32(s + cdb::kSlotHashAt) == hash &&
        record_at(cdb, off, &rec, &len) &&
        _cdbr_key_is(rec, len, cdb::load_u32(s + cdb::kSlotKeyAt), k, keylen)) {
      *data = rec;
      *datalen = len;
      return 0;
    }
    if (++slot == cdb->slots) slot = 0;
  }
  return -1;
}

extern "C" uint32_t _cdbr_entries(const struct cdbr *cdb) {
  return cdb->entries;
}

extern "C" int _cdbr_get(const struct cdbr *cdb, uint32_t index,
                         const void **data, size_t *datalen) {
  if (cdb == nullptr || index >= cdb->entries) return -1;
  uint32_t off = cdb::load_u32(cdb->map + cdb->index +
                               size_t{index} * cdb::kIndexEntrySize);
  const unsigned char *rec;
  size_t len;
  if (!record_at(cdb, off, &rec, &len)) return -1;
  *data = rec;
  *datalen = len;
  return 0;
}

extern "C" const unsigned char *_cdbr_header(const struct cdbr *cdb) {
  return cdb->map;
}

extern "C" uint64_t _cdbr_keys(const struct cdbr *cdb) {
  const unsigned char *table = cdb->map + cdb->slot_table;
  uint64_t keys = 0;
  for (uint32_t i = 0; i < cdb->slots; ++i)
    keys += cdb::load_u32(table + size_t{i} * cdb::kSlotSize +
                          cdb::kSlotRecordAt) != 0;
  return keys;
}

extern "C" void _cdbr_close(struct cdbr *cdb) {
  if (cdb == nullptr) return;
  munmap(const_cast<unsigned char *>(cdb->map), cdb->size);
  free(cdb);
}
