// Reader of the compiled database: keys and values. At open the whole file
// is checked before anything is used: the header, the layout of the parts,
// the file checksum and the records' places, so that a damaged file is
// refused, never answered from; the records' own checksums then say where
// the damage lies (_cdbr_check). Everything reached
// through the header (index entries, slots, record lengths) is checked at
// each use all the same, since a file can be made whose checksums hold: by
// comparing remaining lengths, so that no sum can wrap and no address past
// the image is ever formed. What a slot's key is, inside its record, the
// records' owner says through the key test it hands over at open
// (cdbr_image.h), with the same care.

#include "cdbr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cdb/cdb_format.h"
#include "cdb/cdbr_image.h"
#include "support/io.h"

namespace cdb = servdb::cdb;
using servdb::cdb::Verdict;
using servdb::support::close_keep_errno;

struct cdbr {
  const unsigned char *map;
  size_t size;
  bool owned;  // _cdbr_open's copy of the file, freed by _cdbr_close
  uint32_t entries;
  uint32_t slots;
  uint32_t index;
  uint32_t slot_table;
  uint32_t records;
  uint32_t records_end;
  cdb::Seed seed;
  struct cdbr_key_test keys;
};

namespace {

// Fills `*c` from the header of the image; false when it is not valid or
// the parts do not lie in their order, with no gaps, to the end of the file.
bool read_header(const unsigned char *map, size_t size, struct cdbr *c) {
  if (size < cdb::kHeaderSize || !cdb::is_database_head(map, size) ||
      !cdb::version_known(cdb::load_u32(map + cdb::kVersionAt)))
    return false;
  if (cdb::load_u32(map + cdb::kFileSizeAt) != size) return false;

  c->map = map;
  c->size = size;
  c->owned = false;
  c->seed.k0 = cdb::load_u64(map + cdb::kSeedAt);
  c->seed.k1 = cdb::load_u64(map + cdb::kSeedAt + 8);
  c->entries = cdb::load_u32(map + cdb::kRecordCountAt);
  c->slots = cdb::load_u32(map + cdb::kSlotCountAt);
  c->index = cdb::load_u32(map + cdb::kIndexAt);
  c->slot_table = cdb::load_u32(map + cdb::kSlotsAt);
  c->records = cdb::load_u32(map + cdb::kRecordsAt);
  uint32_t records_size = cdb::load_u32(map + cdb::kRecordsSizeAt);

  // 64-bit sums: none of them can overflow.
  uint64_t index_end =
      uint64_t{c->index} + uint64_t{c->entries} * cdb::kIndexEntrySize;
  if (c->records != cdb::kHeaderSize ||
      uint64_t{c->index} != uint64_t{c->records} + records_size ||
      c->slot_table != index_end ||
      uint64_t{c->slot_table} + uint64_t{c->slots} * cdb::kSlotSize != size)
    return false;
  if (c->entries != 0 && c->slots == 0) return false;
  c->records_end = c->records + records_size;
  return true;
}

// Whether the index places the records one after another through the
// area: the first at its start, each where the one before ends by its
// length, the last ending the area.
bool records_follow(const struct cdbr &c) {
  uint32_t at = c.records;
  const unsigned char *entry = c.map + c.index;
  for (uint32_t i = 0; i < c.entries; ++i, entry += cdb::kIndexEntrySize) {
    if (cdb::load_u32(entry) != at || c.records_end - at < cdb::kRecordHeadSize)
      return false;
    uint32_t n = cdb::load_u32(c.map + at);
    if (n > c.records_end - at - cdb::kRecordHeadSize) return false;
    at += uint32_t(cdb::kRecordHeadSize) + n;
  }
  return at == c.records_end;
}

// Where the damage lies in an image under the valid header `c` whose file
// checksum fails: the first record, walked by the lengths from the area's
// start, whose length runs past the area or whose own checksum fails (in
// `*record`, its bytes as far as the area holds them in `*data`, `*len`);
// else the header, the index or the slot table.
Verdict locate_damage(const struct cdbr &c, uint32_t *record, const void **data,
                      size_t *len) {
  uint32_t at = c.records;
  for (uint32_t i = 0; at != c.records_end; ++i) {
    const unsigned char *rec = c.map + at;
    bool fits = c.records_end - at >= cdb::kRecordHeadSize;
    uint32_t room =
        fits ? c.records_end - at - uint32_t(cdb::kRecordHeadSize) : 0;
    uint32_t n = fits ? cdb::load_u32(rec) : 0;
    if (!fits || n > room ||
        cdb::record_sum(rec, n) != cdb::load_u32(rec + cdb::kRecordSumAt)) {
      *record = i;
      *data = fits ? rec + cdb::kRecordHeadSize : nullptr;
      *len = n < room ? n : room;
      return Verdict::kRecordDamaged;
    }
    at += uint32_t(cdb::kRecordHeadSize) + n;
  }
  return Verdict::kTablesDamaged;
}

// The file checksum of the image under the valid header `c`, and the
// records' places.
Verdict check_sums(const struct cdbr &c, uint32_t *record, const void **data,
                   size_t *len) {
  if (cdb::load_u32(c.map + cdb::kFileSumAt) != cdb::file_sum(c.map, c.size))
    return locate_damage(c, record, data, len);
  return records_follow(c) ? Verdict::kWhole : Verdict::kInvalid;
}

// Reads the header of the `size` bytes at `map` into `*c` and checks the
// whole image.
Verdict check_image(const unsigned char *map, size_t size, struct cdbr *c,
                    uint32_t *record, const void **data, size_t *len) {
  if (!read_header(map, size, c)) return Verdict::kInvalid;
  return check_sums(*c, record, data, len);
}

// The record whose length field is at `off`, if it lies wholly inside the
// record area.
bool record_at(const struct cdbr *c, uint32_t off, const unsigned char **data,
               size_t *len) {
  if (off < c->records || off > c->records_end ||
      c->records_end - off < cdb::kRecordHeadSize)
    return false;
  uint32_t n = cdb::load_u32(c->map + off);
  if (n > c->records_end - off - cdb::kRecordHeadSize) return false;
  *data = c->map + off + cdb::kRecordHeadSize;
  *len = n;
  return true;
}

// A reader of its own over the checked header `c`, telling keys apart with
// `keys`; null (errno ENOMEM) when memory is out.
struct cdbr *copy_of(const struct cdbr &c, struct cdbr_key_test keys) {
  struct cdbr *p = static_cast<struct cdbr *>(malloc(sizeof *p));
  if (p == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  *p = c;
  p->keys = keys;
  return p;
}

}  // namespace

extern "C" struct cdbr *_cdbr_open_keyed(const char *path,
                                         struct cdbr_key_test keys) {
  SERVDB_ASSERT(keys.is != nullptr);
  int fd = servdb::support::retry_eintr(
      [&] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (fd == -1) return nullptr;

  struct stat st;
  if (fstat(fd, &st) == -1) {
    close_keep_errno(fd);
    return nullptr;
  }
  // A valid file is at least a header and, its size being a u32 field,
  // below 4 GiB; checking first keeps folders and huge files unread.
  if (!S_ISREG(st.st_mode) || st.st_size < off_t{cdb::kHeaderSize} ||
      static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  // Read into memory of its own, never mapped: a file overwritten in place
  // must not fault its reader.
  size_t size = static_cast<size_t>(st.st_size);
  unsigned char *bytes = static_cast<unsigned char *>(malloc(size));
  if (bytes == nullptr) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  bool read = servdb::support::read_whole(fd, bytes, size);
  close_keep_errno(fd);
  struct cdbr header;
  uint32_t record;
  const void *data;
  size_t len;
  bool whole = read && check_image(bytes, size, &header, &record, &data,
                                   &len) == Verdict::kWhole;
  if (read && !whole) errno = EINVAL;
  struct cdbr *c = whole ? copy_of(header, keys) : nullptr;
  if (c == nullptr) {
    int saved = errno;
    free(bytes);
    errno = saved;
    return nullptr;
  }
  c->owned = true;
  return c;
}

extern "C" struct cdbr *_cdbr_open_image(const void *image, size_t size,
                                         struct cdbr_key_test keys) {
  SERVDB_ASSERT(keys.is != nullptr);
  struct cdbr header;
  uint32_t record;
  const void *data;
  size_t len;
  if (check_image(static_cast<const unsigned char *>(image), size, &header,
                  &record, &data, &len) != Verdict::kWhole) {
    errno = EINVAL;
    return nullptr;
  }
  return copy_of(header, keys);
}

extern "C" Verdict _cdbr_check(const void *image, size_t size, uint32_t *record,
                               const void **data, size_t *len) {
  const unsigned char *bytes = static_cast<const unsigned char *>(image);
  if (cdb::is_old_format_head(bytes, size)) return Verdict::kOld;
  struct cdbr header;
  Verdict found = check_image(bytes, size, &header, record, data, len);
  if (found != Verdict::kWhole) return found;
  // Each record's own checksum too, which readers leave to the file's.
  return locate_damage(header, record, data, len) == Verdict::kRecordDamaged
             ? Verdict::kRecordDamaged
             : Verdict::kWhole;
}

extern "C" void _cdbr_release(struct cdbr *cdb) { free(cdb); }

extern "C" int _cdbr_find(struct cdbr *cdb, const void *key, size_t keylen,
                          const void **data, size_t *datalen) {
  if (cdb == nullptr || key == nullptr || cdb->slots == 0) return -1;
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
        cdb->keys.is(cdb->keys.ctx, rec, len,
                     cdb::load_u32(s + cdb::kSlotKeyAt), k, keylen)) {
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
  if (cdb->owned) free(const_cast<unsigned char *>(cdb->map));
  free(cdb);
}
