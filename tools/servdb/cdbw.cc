// Writer of the compiled service database.
//
// Memory is what bounds a large build, so the writer holds each thing once:
// the record area's logical bytes exactly as they will be written (each
// record placed as the format places it, so its offset is final when it is
// added), the record index, and one 12-byte entry per stored key, all in
// arrays grown by realloc. While keys are added, a table of 4-byte places
// finds an entry by the key's bytes, through a hash of them under a key of
// this process's own, so that no input can make keys collide there: each
// key costs one probe whatever the slot hashes. Once all are in, the table
// is dropped, the entries get their slot hashes and are sorted by them,
// which lets write_file lay the slot table out in one pass, straight into
// the file, since the home slot grows with the hash. The logical bytes go
// out cut into blocks, each with its check under the seed then known.

#include "cdbw.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "net/servdb_internal.h"
#include "replace.h"

namespace servdb {

namespace {

namespace fmt = cdb;
namespace layout = servdb::record;

constexpr uint32_t kNone = CdbWriter::kNoIndex;

// Growable array of a trivially copyable type in malloc'd memory. It grows
// by realloc, which moves a large block by remapping its pages instead of
// holding two copies, and leaves the unused capacity untouched.
template <typename T>
class PodArray {
 public:
  PodArray() = default;
  PodArray(const PodArray &) = delete;
  PodArray &operator=(const PodArray &) = delete;
  ~PodArray() { free(data_); }

  T *data() const { return data_; }
  size_t size() const { return size_; }
  T &operator[](size_t i) const { return data_[i]; }

  // Makes room for `n` more elements; false when memory is exhausted.
  bool grow_for(size_t n) {
    if (cap_ - size_ >= n) return true;
    size_t cap = std::max(size_ + n, cap_ < 64 ? 64 : cap_ * 2);
    T *p = static_cast<T *>(realloc(data_, cap * sizeof(T)));
    if (p == nullptr) return false;
    data_ = p;
    cap_ = cap;
    return true;
  }
  // Appends `n` elements left for the caller to fill; grow_for(n) first.
  T *extend(size_t n) {
    T *p = data_ + size_;
    size_ += n;
    return p;
  }
  // Sets the size to `n`; elements past the old size are left unset.
  bool resize(size_t n) {
    if (n > size_ && !grow_for(n - size_)) return false;
    size_ = n;
    return true;
  }

 private:
  T *data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// A zeroed array of its own pages, given back whole when released. The key
// table is one: were it taken from malloc, freeing a large one would raise
// malloc's threshold for mapping blocks of their own, and the arrays that
// grow afterwards would be copied on the heap, holding two copies.
class ZeroedArray {
 public:
  ZeroedArray() = default;
  ZeroedArray(const ZeroedArray &) = delete;
  ZeroedArray &operator=(const ZeroedArray &) = delete;
  ~ZeroedArray() { release(); }

  size_t size() const { return size_; }
  uint32_t &operator[](size_t i) const { return data_[i]; }

  // Makes the array `n` zero elements; false when memory is exhausted.
  bool reset(size_t n) {
    release();
    void *p = mmap(nullptr, n * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<uint32_t *>(p);
    size_ = n;
    return true;
  }
  void release() {
    if (data_ != nullptr) munmap(data_, size_ * sizeof(uint32_t));
    data_ = nullptr;
    size_ = 0;
  }

 private:
  uint32_t *data_ = nullptr;
  size_t size_ = 0;
};

// One stored key: its hash, the record that owns it, and its key field as
// it goes into the slot.
struct Entry {
  uint32_t hash;
  uint32_t record;
  uint32_t key;
};

// Orders keys of equal length and hash by their bytes; any fixed total
// order of distinct keys will do.
int key_cmp(const unsigned char *a, size_t alen, const unsigned char *b,
            size_t blen) {
  if (alen != blen) return alen < blen ? -1 : 1;
  return memcmp(a, b, alen);
}

// The record area starts block 1, after the header's block.
constexpr uint64_t kRecordsArea = fmt::kBlockPayload;

// Protocols whose port keys have an owner table of their own.
constexpr size_t kPortProtocols = 8;

// The key table has 2^bits places, at most 3/4 used, and no more than this
// many bits (keys of a file below 4 GiB need at most 29).
constexpr unsigned kMaxTableBits = 31;

// Where the bytes of the file go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool put(const void *p, size_t n) = 0;
};

class StringSink : public Sink {
 public:
  explicit StringSink(std::string *out) : out_(out) {}
  bool put(const void *p, size_t n) override {
    out_->append(static_cast<const char *>(p), n);
    return true;
  }

 private:
  std::string *out_;
};

// Buffers small writes to a descriptor. A put or flush that fails returns
// false with errno set: the write's, or EIO for a write that wrote nothing.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool put(const void *p, size_t n) override {
    if (n > sizeof buf_ - used_) {
      if (!flush()) return false;
      if (n >= sizeof buf_) return write_all(p, n);
    }
    memcpy(buf_ + used_, p, n);
    used_ += n;
    return true;
  }
  bool flush() {
    size_t n = used_;
    used_ = 0;
    return write_all(buf_, n);
  }

 private:
  // Loops over short writes and interrupted calls.
  bool write_all(const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n != 0) {
      ssize_t k = write(fd_, c, n);
      if (k < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (k == 0) {
        errno = EIO;
        return false;
      }
      c += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  int fd_;
  size_t used_ = 0;
  char buf_[1 << 16];
};

// Cuts the logical bytes it is given into blocks and hands each on to `out`
// with its check: a run of whole blocks at a time, built in place, so that
// a large write reaches the descriptor without another copy.
class BlockSink {
 public:
  BlockSink(Sink *out, fmt::Seed seed) : out_(out), seed_(seed) {}
  BlockSink(const BlockSink &) = delete;
  BlockSink &operator=(const BlockSink &) = delete;

  bool put(const void *p, size_t n) {
    const unsigned char *c = static_cast<const unsigned char *>(p);
    while (n != 0) {
      size_t k = std::min(n, fmt::kBlockPayload - used_);
      memcpy(block() + used_, c, k);
      if (!took(k)) return false;
      c += k;
      n -= k;
    }
    return true;
  }
  // Zero bytes up to logical offset `at`.
  bool zeros_to(uint64_t at) {
    while (logical_ < at) {
      size_t k = static_cast<size_t>(
          std::min<uint64_t>(at - logical_, fmt::kBlockPayload - used_));
      memset(block() + used_, 0, k);
      if (!took(k)) return false;
    }
    return true;
  }
  // Hands on the blocks still held; the bytes must end a block.
  bool flush() {
    if (used_ != 0) {
      errno = EIO;
      return false;
    }
    size_t n = held_ * fmt::kBlockSize;
    held_ = 0;
    return n == 0 || out_->put(buf_, n);
  }

 private:
  static constexpr size_t kBlocksHeld = 16;

  unsigned char *block() { return buf_ + held_ * fmt::kBlockSize; }
  // Counts `k` bytes just copied into the block; seals it when full.
  bool took(size_t k) {
    used_ += k;
    logical_ += k;
    if (used_ < fmt::kBlockPayload) return true;
    unsigned char *b = block();
    fmt::store_u32(b + fmt::kBlockPayload, fmt::block_check(seed_, index_, b));
    ++index_;
    used_ = 0;
    return ++held_ < kBlocksHeld || flush();
  }

  Sink *out_;
  fmt::Seed seed_;
  uint32_t index_ = 0;    // of the block being filled
  size_t used_ = 0;       // its payload bytes so far
  size_t held_ = 0;       // sealed blocks in buf_ before it
  uint64_t logical_ = 0;  // logical bytes taken
  unsigned char buf_[kBlocksHeld * fmt::kBlockSize];
};

}  // namespace

struct CdbWriter::Impl {
  Impl();

  // The record area's logical bytes, from kRecordsArea on, the zero bytes
  // before a record that starts a block among them.
  PodArray<unsigned char> area;
  PodArray<uint32_t> offsets;  // logical offset of each record's length
  // Every stored key. While keys are added (tagged), in any order, with
  // `hash` holding the key's tag; once laid out, with its slot hash under
  // `seed`, sorted by hash, then key bytes.
  PodArray<Entry> entries;
  // Open addressing over the entries by tag, 2^table_bits places while
  // keys are added, none once laid out. A place is 0 when empty, else the
  // entry's number + 1 in its low table_bits bits and, above them, the
  // tag's low bits: most places that hold another key are passed over
  // without reading its entry.
  ZeroedArray table;
  unsigned table_bits = 0;
  // The tag is the key's hash under a key of this process's own that no
  // input can know: keys whose slot hashes are equal still spread here.
  fmt::Seed tag_seed;

  // Owners of port keys, by port, for the key without protocol and for the
  // first few protocols seen: most entries share their port keys with
  // others, and these answer them without a search. Other protocols take
  // the general way.
  PodArray<uint32_t> port_owner[1 + kPortProtocols];
  std::string port_proto[1 + kPortProtocols];  // [0] unused
  size_t port_protos = 0;

  struct servent_source source = {};
  fmt::Seed seed;           // of the slot hash, as the header records it
  bool seed_fixed = false;  // set_seed_for_testing: the first attempt's seed
  fmt::Seed fixed_seed = {};
  // The entries hold their tags and the table finds them; else they hold
  // slot hashes and the table is dropped.
  bool tagged = true;
  // The entries hold their slot hashes under `seed`, sorted, and the seed
  // was checked against them.
  bool laid_out = false;
  // The errno of the first record or key refused (EFBIG, ENOMEM), with
  // which every call then refuses; 0 before.
  int refused = 0;

  // Refuses the call: with the first refusal's errno, else with `err`,
  // which is then recorded when `final`.
  uint32_t refuse(int err, bool final = true) {
    if (refused == 0 && final) refused = err;
    errno = refused != 0 ? refused : err;
    return kNone;
  }

  // The parts' logical offsets, each starting a block, and the file's
  // size in bytes with the blocks' checks.
  size_t keys() const { return entries.size(); }
  uint64_t slots() const { return fmt::slot_count(keys()); }
  uint64_t records_end() const { return kRecordsArea + area.size(); }
  uint64_t index_at() const { return fmt::block_start_after(records_end()); }
  uint64_t slots_at() const {
    return fmt::block_start_after(index_at() + uint64_t{offsets.size()} *
                                                   fmt::kIndexEntrySize);
  }
  uint64_t logical_end() const {
    return fmt::block_start_after(slots_at() + slots() * fmt::kSlotSize);
  }
  uint64_t blocks() const { return logical_end() / fmt::kBlockPayload; }
  uint64_t total() const { return blocks() * fmt::kBlockSize; }

  const unsigned char *record(uint32_t index, uint32_t *len) const {
    const unsigned char *p = area.data() + (offsets[index] - kRecordsArea);
    *len = fmt::load_u32(p);
    return p + fmt::kLengthSize;
  }

  size_t key_of(const Entry &e, unsigned char *out) const {
    uint32_t len;
    const unsigned char *rec = record(e.record, &len);
    return layout::key_at(rec, len, e.key, out);
  }

  // The order of entries of equal hashes: by the key's bytes.
  [[gnu::noinline]] bool key_less(const Entry &a, const Entry &b) const {
    unsigned char ka[layout::kMaxKeySize], kb[layout::kMaxKeySize];
    size_t na = key_of(a, ka), nb = key_of(b, kb);
    return key_cmp(ka, na, kb, nb) < 0;
  }

  // The table's parts of a tag and of a place.
  size_t home(uint32_t tag) const {
    return static_cast<size_t>(tag >> (32 - table_bits));
  }
  uint32_t index_mask() const {
    return static_cast<uint32_t>((uint64_t{1} << table_bits) - 1);
  }
  uint32_t place_of(uint32_t tag, size_t entry) const {
    return static_cast<uint32_t>(uint64_t{tag} << table_bits) |
           static_cast<uint32_t>(entry + 1);
  }

  fmt::Seed attempt_seed(uint32_t attempt) const;
  void hash_all(fmt::Seed s);
  void sort_entries();
  void sort_part(Entry *a, size_t n, int shift);
  uint64_t displacement() const;
  void lay_out();
  bool tag_all();
  bool rebuild_table(unsigned bits);
  // A key on its way in: its field, bytes and tag.
  struct Pending {
    bool valid;
    uint32_t keyfield, tag;
    size_t keylen;
    unsigned char key[layout::kMaxKeySize];
  };
  bool prepare(uint32_t index, const NameKey &key, Pending *p) const;
  bool make_room(size_t more);
  uint32_t store(uint32_t index, const Pending &p);
  uint32_t find(uint32_t tag, const unsigned char *key, size_t keylen,
                size_t *free_place) const;
  void emit_header(unsigned char *h) const;
  bool emit_index(BlockSink &out) const;
  bool emit_slots(BlockSink &out) const;
  bool emit(Sink &out) const;
};

CdbWriter::Impl::Impl() {
  // The tag key need not be secret from this process, only unguessable by
  // whoever wrote the input; it never reaches the file.
  if (getrandom(&tag_seed, sizeof tag_seed, GRND_NONBLOCK) !=
      ssize_t(sizeof tag_seed)) {
    tag_seed.k0 = uint64_t(uintptr_t(this)) ^ uint64_t(getpid()) << 32;
    tag_seed.k1 = uint64_t(time(nullptr)) * 0x9e3779b97f4a7c15u;
  }
  seed = attempt_seed(0);
}

// The seed of layout attempt `attempt`: the first 16 bytes of
// SHA-256(digest || attempt as u32 little-endian), so that the same source
// always gives the same file and no source can choose its own seed.
fmt::Seed CdbWriter::Impl::attempt_seed(uint32_t attempt) const {
  if (attempt == 0 && seed_fixed) return fixed_seed;
  cdb::Sha256 h;
  h.update(source.digest, sizeof source.digest);
  unsigned char n[4];
  fmt::store_u32(n, attempt);
  h.update(n, sizeof n);
  unsigned char d[cdb::kDigestSize];
  h.finish(d);
  return fmt::Seed{fmt::load_u64(d), fmt::load_u64(d + 8)};
}

// Gives every entry its slot hash under `s` and sorts them.
void CdbWriter::Impl::hash_all(fmt::Seed s) {
  seed = s;
  unsigned char key[layout::kMaxKeySize];
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry &e = entries[i];
    e.hash = fmt::key_hash(seed, key, key_of(e, key));
  }
  sort_entries();
}

// Sorts the entries by hash, then key bytes: in place, a byte of the hash at a
// time from the top while a part is large, then by comparisons within parts
// that fit in a cache. Only keys of equal hashes compare their bytes, so equal
// hashes cost a sort by bytes, no more.
void CdbWriter::Impl::sort_entries() {
  sort_part(entries.data(), entries.size(), 24);
}

void CdbWriter::Impl::sort_part(Entry *a, size_t n, int shift) {
  constexpr size_t kCompareBelow = 4096;
  if (n < kCompareBelow || shift < 0) {
    std::sort(a, a + n, [this](const Entry &x, const Entry &y) {
      return x.hash != y.hash ? x.hash < y.hash : key_less(x, y);
    });
    return;
  }
  size_t start[257] = {}, next[256];
  auto digit = [shift](const Entry &e) { return (e.hash >> shift) & 0xff; };
  for (size_t i = 0; i < n; ++i) ++start[digit(a[i]) + 1];
  for (size_t b = 0; b < 256; ++b) start[b + 1] += start[b];
  for (size_t b = 0; b < 256; ++b) next[b] = start[b];
  for (size_t b = 0; b < 256; ++b) {
    while (next[b] < start[b + 1]) {
      Entry e = a[next[b]];
      size_t to = digit(e);
      while (to != b) {
        std::swap(e, a[next[to]++]);
        to = digit(e);
      }
      a[next[b]++] = e;
    }
  }
  for (size_t b = 0; b < 256; ++b)
    sort_part(a + start[b], start[b + 1] - start[b], shift - 8);
}

// Total distance, in slots, of the sorted keys from their home slots once
// laid out: the extra slots that finding each key once probes.
uint64_t CdbWriter::Impl::displacement() const {
  uint32_t s = static_cast<uint32_t>(slots());
  uint64_t next = 0, total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    uint64_t home = fmt::home_slot(entries[i].hash, s);
    uint64_t pos = std::max(home, next);
    total += pos - home;
    next = pos + 1;
  }
  return total;
}

// Drops the key table, hashes and sorts the keys and checks the seed: a
// table in which finding a key probes more than 4 slots past its home on
// average (chance gives 1.5 at three quarters full) is laid out again under
// the next seed, up to 8 times, and the best kept. No input can foresee the
// seeds, so on any input this ends at the first attempt but by rare chance.
void CdbWriter::Impl::lay_out() {
  if (laid_out || refused != 0) return;
  table.release();
  table_bits = 0;
  constexpr uint32_t kAttempts = 8;
  uint64_t bound = 4 * uint64_t{keys()} + 64;
  hash_all(attempt_seed(0));
  uint64_t best = displacement();
  uint32_t best_attempt = 0, attempt = 0;
  while (best > bound && attempt + 1 < kAttempts) {
    hash_all(attempt_seed(++attempt));
    uint64_t d = displacement();
    if (d < best) {
      best = d;
      best_attempt = attempt;
    }
  }
  if (best_attempt != attempt) hash_all(attempt_seed(best_attempt));
  tagged = false;
  laid_out = true;
}

// Back from a layout to adding keys: every entry gets its tag again, and
// the table is built anew.
bool CdbWriter::Impl::tag_all() {
  unsigned char key[layout::kMaxKeySize];
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry &e = entries[i];
    e.hash = fmt::key_hash(tag_seed, key, key_of(e, key));
  }
  tagged = true;
  unsigned bits = 4;
  while (4 * (entries.size() + 1) > 3 * (uint64_t{1} << bits)) ++bits;
  return rebuild_table(bits);
}

// Makes the table 2^bits places and puts every entry in it.
bool CdbWriter::Impl::rebuild_table(unsigned bits) {
  if (bits > kMaxTableBits) return false;
  if (!table.reset(size_t{1} << bits)) return false;
  table_bits = bits;
  size_t mask = table.size() - 1;
  for (size_t i = 0; i < entries.size(); ++i) {
    uint32_t tag = entries[i].hash;
    size_t p = home(tag);
    while (table[p] != 0) p = (p + 1) & mask;
    table[p] = place_of(tag, i);
  }
  return true;
}

// The record that owns the key, or kNone and in `*free_place` the empty
// place where it goes.
uint32_t CdbWriter::Impl::find(uint32_t tag, const unsigned char *key,
                               size_t keylen, size_t *free_place) const {
  size_t mask = table.size() - 1;
  uint32_t index_bits = index_mask();
  uint32_t mark = place_of(tag, 0) & ~index_bits;
  for (size_t p = home(tag);; p = (p + 1) & mask) {
    uint32_t v = table[p];
    if (v == 0) {
      *free_place = p;
      return kNone;
    }
    if ((v & ~index_bits) != mark) continue;
    const Entry &e = entries[(v & index_bits) - 1];
    if (e.hash != tag) continue;
    unsigned char other[layout::kMaxKeySize];
    if (key_cmp(other, key_of(e, other), key, keylen) == 0) return e.record;
  }
}

// Makes the key `key` of record `index`, or false when it falls outside
// the record.
bool CdbWriter::Impl::prepare(uint32_t index, const NameKey &key,
                              Pending *p) const {
  uint32_t len;
  const unsigned char *rec = record(index, &len);
  // pos < len < 2^32 - 64, so bit 31 is free unless the record is huge.
  if (key.entry_at > fmt::kKeyPosMask) return false;
  p->keyfield = layout::key_field(key.entry_at, key.with_protocol);
  p->keylen = layout::key_at(rec, len, p->keyfield, p->key);
  if (p->keylen == 0) return false;
  p->tag = fmt::key_hash(tag_seed, p->key, p->keylen);
  return true;
}

// Room in the table for `more` keys, which stays at most 3/4 full.
bool CdbWriter::Impl::make_room(size_t more) {
  if (!tagged && !tag_all()) {
    refuse(ENOMEM);
    return false;
  }
  unsigned bits = table_bits == 0 ? 4 : table_bits;
  while (4 * (uint64_t{keys()} + more) > 3 * (uint64_t{1} << bits)) ++bits;
  if (bits != table_bits && !rebuild_table(bits)) {
    refuse(ENOMEM);
    return false;
  }
  return true;
}

// The owner of the prepared key of record `index`: the record that has it
// already, or `index`, which it is then stored under.
uint32_t CdbWriter::Impl::store(uint32_t index, const Pending &p) {
  size_t free_place;
  uint32_t owner = find(p.tag, p.key, p.keylen, &free_place);
  if (owner != kNone) return owner;
  if (!entries.grow_for(1)) return refuse(ENOMEM);
  size_t n = entries.size();
  *entries.extend(1) = Entry{p.tag, index, p.keyfield};
  table[free_place] = place_of(p.tag, n);
  laid_out = false;
  return index;
}

void CdbWriter::Impl::emit_header(unsigned char *h) const {
  memset(h, 0, fmt::kHeaderSize);
  memcpy(h + fmt::kMagicAt, fmt::kMagic, sizeof fmt::kMagic);
  fmt::store_u32(h + fmt::kVersionAt, fmt::kVersion);
  fmt::store_u32(h + fmt::kRecordCountAt,
                 static_cast<uint32_t>(offsets.size()));
  fmt::store_u32(h + fmt::kSlotCountAt, static_cast<uint32_t>(slots()));
  fmt::store_u32(h + fmt::kIndexAt, static_cast<uint32_t>(index_at()));
  fmt::store_u32(h + fmt::kSlotsAt, static_cast<uint32_t>(slots_at()));
  fmt::store_u32(h + fmt::kRecordsAt, static_cast<uint32_t>(kRecordsArea));
  fmt::store_u32(h + fmt::kRecordsSizeAt, static_cast<uint32_t>(area.size()));
  fmt::store_u32(h + fmt::kFileSizeAt, static_cast<uint32_t>(total()));
  fmt::store_u32(h + fmt::kBlockSizeAt, fmt::kBlockSize);
  fmt::store_u64(h + fmt::kSeedAt, seed.k0);
  fmt::store_u64(h + fmt::kSeedAt + 8, seed.k1);
  put_source(source, h);
}

// Writes the file; lay_out() must have run, so that the seed the blocks'
// checks take is the header's.
bool CdbWriter::Impl::emit(Sink &out) const {
  unsigned char header[fmt::kHeaderSize];
  emit_header(header);
  BlockSink blocks(&out, seed);
  return blocks.put(header, sizeof header) && blocks.zeros_to(kRecordsArea) &&
         (area.size() == 0 || blocks.put(area.data(), area.size())) &&
         blocks.zeros_to(index_at()) && emit_index(blocks) &&
         blocks.zeros_to(slots_at()) && emit_slots(blocks) &&
         blocks.zeros_to(logical_end()) && blocks.flush();
}

bool CdbWriter::Impl::emit_index(BlockSink &out) const {
  unsigned char chunk[4096];
  static_assert(sizeof chunk % fmt::kIndexEntrySize == 0);
  size_t used = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    fmt::store_u32(chunk + used, offsets[i]);
    used += fmt::kIndexEntrySize;
    if (used == sizeof chunk) {
      if (!out.put(chunk, used)) return false;
      used = 0;
    }
  }
  return used == 0 || out.put(chunk, used);
}

// The slot table. Linear probing over keys taken in hash order places each
// key at max(home, slot after the previous key); keys that run past the
// last slot wrap to slots 0 and on.
bool CdbWriter::Impl::emit_slots(BlockSink &out) const {
  uint32_t s = static_cast<uint32_t>(slots());
  const Entry *a = entries.data();
  uint64_t next = 0;
  size_t sorted = entries.size();
  for (size_t i = 0; i < sorted; ++i)
    next = std::max<uint64_t>(fmt::home_slot(a[i].hash, s), next) + 1;
  uint64_t wrapped = next > s ? next - s : 0;

  // The first keys must then start after the wrapped ones. That cannot
  // push more keys past the end: the push would have to carry through one
  // run of all the keys from slot `wrapped` on, and with fewer keys than
  // slots that run leaves fewer than `wrapped` keys past the end.
  // The wrapped keys are a[tail..] (wrapped <= sorted, so it is a size_t).
  size_t tail = sorted - static_cast<size_t>(wrapped);
  static constexpr unsigned char kEmpty[fmt::kSlotSize] = {};
  auto put_entry = [&](const Entry &e) {
    unsigned char slot[fmt::kSlotSize];
    fmt::store_u32(slot + fmt::kSlotHashAt, e.hash);
    fmt::store_u32(slot + fmt::kSlotRecordAt, offsets[e.record]);
    fmt::store_u32(slot + fmt::kSlotKeyAt, e.key);
    return out.put(slot, sizeof slot);
  };
  for (size_t i = tail; i < sorted; ++i)
    if (!put_entry(a[i])) return false;
  next = wrapped;
  for (size_t i = 0; i < tail; ++i) {
    uint64_t pos = std::max<uint64_t>(fmt::home_slot(a[i].hash, s), next);
    if (pos >= s) {  // cannot happen, see above
      errno = EIO;
      return false;
    }
    for (; next < pos; ++next)
      if (!out.put(kEmpty, sizeof kEmpty)) return false;
    if (!put_entry(a[i])) return false;
    ++next;
  }
  for (; next < s; ++next)
    if (!out.put(kEmpty, sizeof kEmpty)) return false;
  return true;
}

CdbWriter::CdbWriter() : impl_(new Impl) {}

CdbWriter::~CdbWriter() { delete impl_; }

uint32_t CdbWriter::add_record(std::string_view record) {
  Impl &m = *impl_;
  if (m.refused != 0) return m.refuse(m.refused);
  // The file's size must fit a u32, and so every offset: check the file as
  // it would be with this record added (its keys are checked at write).
  if (!fmt::fits_u32(record.size())) return m.refuse(EFBIG);
  const uint64_t end = m.records_end();
  const uint64_t at = fmt::record_place(end, record.size());
  const uint64_t ends = at + fmt::kLengthSize + record.size();
  // Past the record, the index grows by an entry and may start a block
  // later, and the table after it.
  const uint64_t index_at = fmt::block_start_after(ends);
  const uint64_t slots_at = fmt::block_start_after(
      index_at + (uint64_t{m.offsets.size()} + 1) * fmt::kIndexEntrySize);
  const uint64_t file_end =
      fmt::block_start_after(slots_at + m.slots() * fmt::kSlotSize);
  if (file_end / fmt::kBlockPayload > fmt::kMaxBlocks) return m.refuse(EFBIG);
  const size_t grown = static_cast<size_t>(ends - end);
  if (!m.area.grow_for(grown) || !m.offsets.grow_for(1))
    return m.refuse(ENOMEM);
  uint32_t index = static_cast<uint32_t>(m.offsets.size());
  *m.offsets.extend(1) = static_cast<uint32_t>(at);
  unsigned char *p = m.area.extend(grown);
  const size_t skipped = static_cast<size_t>(at - end);
  if (skipped != 0) memset(p, 0, skipped);
  fmt::store_u32(p + skipped, static_cast<uint32_t>(record.size()));
  if (!record.empty())
    memcpy(p + skipped + fmt::kLengthSize, record.data(), record.size());
  return index;
}

uint32_t CdbWriter::add_key(uint32_t index, size_t entry_at,
                            bool with_protocol) {
  uint32_t owner;
  NameKey key{entry_at, with_protocol};
  add_keys(index, &key, 1, &owner);
  return owner;
}

void CdbWriter::add_keys(uint32_t index, const NameKey *keys, size_t n,
                         uint32_t *owners) {
  Impl &m = *impl_;
  // A few at a time: their keys are made and the table places they start
  // at fetched before the first is looked for.
  constexpr size_t kAtOnce = 8;
  Impl::Pending pending[kAtOnce];
  for (size_t done = 0; done < n;) {
    size_t count = std::min(kAtOnce, n - done);
    if (m.refused != 0 || index >= m.offsets.size() || !m.make_room(count)) {
      for (size_t i = done; i < n; ++i) owners[i] = kNone;
      m.refuse(EINVAL, false);
      return;
    }
    for (size_t i = 0; i < count; ++i) {
      Impl::Pending &p = pending[i];
      p.valid = m.prepare(index, keys[done + i], &p);
      if (p.valid) __builtin_prefetch(&m.table[m.home(p.tag)]);
    }
    for (size_t i = 0; i < count; ++i)
      owners[done + i] = pending[i].valid ? m.store(index, pending[i])
                                          : m.refuse(EINVAL, false);
    done += count;
  }
}

uint32_t CdbWriter::add_port_key(uint32_t index, bool with_protocol) {
  Impl &m = *impl_;
  if (m.refused != 0 || index >= m.offsets.size())
    return m.refuse(EINVAL, false);
  uint32_t len;
  const unsigned char *rec = m.record(index, &len);
  if (len < layout::kProtoAt) return m.refuse(EINVAL, false);
  layout::View view(rec, len);
  size_t table = 0;
  if (with_protocol) {
    if (len - layout::kProtoAt < view.proto_len())
      return m.refuse(EINVAL, false);
    std::string_view proto(view.proto(), view.proto_len());
    for (table = 1; table <= m.port_protos; ++table)
      if (m.port_proto[table] == proto) break;
    if (table > kPortProtocols) return add_key(index, fmt::kKeyPort, true);
    if (table > m.port_protos) {
      m.port_proto[table] = proto;
      m.port_protos = table;
    }
  }
  PodArray<uint32_t> &owners = m.port_owner[table];
  if (owners.size() == 0) {
    if (!owners.resize(65536)) return m.refuse(ENOMEM);
    memset(owners.data(), 0xff, 65536 * sizeof(uint32_t));
  }
  uint32_t &owner =
      owners[size_t{rec[layout::kPortAt]} << 8 | rec[layout::kPortAt + 1]];
  if (owner == kNone) owner = add_key(index, fmt::kKeyPort, with_protocol);
  return owner;
}

void CdbWriter::set_source(const struct servent_source &source) {
  Impl &m = *impl_;
  m.source = source;
  m.laid_out = false;
}

void CdbWriter::set_seed_for_testing(uint64_t k0, uint64_t k1) {
  Impl &m = *impl_;
  m.seed_fixed = true;
  m.fixed_seed = fmt::Seed{k0, k1};
  m.laid_out = false;
}

void CdbWriter::seed(uint64_t *k0, uint64_t *k1) const {
  impl_->lay_out();
  *k0 = impl_->seed.k0;
  *k1 = impl_->seed.k1;
}

uint32_t CdbWriter::records() const {
  return static_cast<uint32_t>(impl_->offsets.size());
}

size_t CdbWriter::keys() const { return impl_->keys(); }

size_t CdbWriter::file_size() const {
  return static_cast<size_t>(impl_->total());
}

bool CdbWriter::write_file(const std::string &path, std::string *error) const {
  impl_->lay_out();
  const Impl &m = *impl_;
  auto fail = [&](const std::string &why) {
    if (error != nullptr) *error = path + ": " + why;
    return false;
  };
  if (m.refused == EFBIG || m.blocks() > fmt::kMaxBlocks)
    return fail("database would not fit in 4 GiB");
  if (m.refused != 0) return fail(errno_text(m.refused));
  return replace_file(
      path,
      [&m](int fd) {
        FdSink sink(fd);
        return m.emit(sink) && sink.flush();
      },
      error);
}

std::string CdbWriter::image() const {
  impl_->lay_out();
  const Impl &m = *impl_;
  std::string out;
  if (m.refused != 0 || m.blocks() > fmt::kMaxBlocks) return out;
  out.reserve(static_cast<size_t>(m.total()));
  StringSink sink(&out);
  if (!m.emit(sink)) out.clear();
  return out;
}

}  // namespace servdb
