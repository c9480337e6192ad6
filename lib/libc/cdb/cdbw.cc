// Writer of the compiled service database.
//
// Memory is what bounds a large build, so the writer holds each thing once:
// the record area exactly as it will be written, the record index, and one
// 12-byte entry per stored key. The entries live in buckets picked by the
// top bits of the hash, each kept sorted by hash: a new key is checked for a
// duplicate by a binary search in its small bucket, and walking the buckets
// in order yields every key in hash order. Since the home slot grows with
// the hash, that order lets write_file lay the slot table out in one pass,
// straight into the file, without ever holding it in memory.

#include "cdbw.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "cdb_format.h"

namespace servdb {

namespace {

namespace fmt = cdb;

constexpr uint32_t kNone = UINT32_MAX;

// Growable array of a trivially copyable type in malloc'd memory. It grows
// by realloc, which moves large blocks by remapping their pages, so growing
// never holds two copies.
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

 private:
  T *data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// One stored key: its hash, the record that owns it, and its key field as
// it goes into the slot.
struct Entry {
  uint32_t hash;
  uint32_t record;
  uint32_t key;
};

struct Bucket {
  Entry *data;
  uint32_t size;
  uint32_t cap;
};

// Buckets split when they hold this many entries on average...
constexpr size_t kSplitAverage = 64;
// ...until there are 2^kMaxBucketBits of them.
constexpr unsigned kMaxBucketBits = 24;

// Writes the key named by `keyfield` in record `rec` (already checked to lie
// inside it) to `out`; returns its length.
size_t key_bytes(const unsigned char *rec, uint32_t keyfield,
                 unsigned char *out) {
  const unsigned char *name = rec + (keyfield & fmt::kKeyPosMask);
  size_t namelen = name[0];
  size_t protolen =
      (keyfield & fmt::kKeyWithProto) ? rec[fmt::kRecordProtoLenAt] : 0;
  out[0] = static_cast<unsigned char>(namelen);
  out[1] = static_cast<unsigned char>(protolen);
  memcpy(out + fmt::kKeyHeadSize, name + 1, namelen);
  memcpy(out + fmt::kKeyHeadSize + namelen, rec + fmt::kRecordProtoAt,
         protolen);
  return fmt::kKeyHeadSize + namelen + protolen;
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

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

// Buffers small writes to a descriptor; remembers the first error.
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
  int error() const { return error_; }

 private:
  // Loops over short writes and interrupted calls.
  bool write_all(const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n != 0) {
      ssize_t k = write(fd_, c, n);
      if (k < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      if (k == 0) {
        error_ = EIO;
        return false;
      }
      c += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  int fd_;
  int error_ = 0;
  size_t used_ = 0;
  char buf_[1 << 16];
};

}  // namespace

struct CdbWriter::Impl {
  PodArray<unsigned char> area;  // the record area, as written
  PodArray<uint32_t> offsets;    // file offset of each record's length
  PodArray<Bucket> buckets;
  unsigned bits = 0;  // buckets.size() == 1 << bits
  size_t keys = 0;
  uint64_t source_size = 0;
  int64_t source_sec = 0;
  uint32_t source_nsec = 0;
  int error = 0;  // sticky: EFBIG or ENOMEM once a call had to refuse

  Impl() {
    if (buckets.grow_for(1))
      *buckets.extend(1) = Bucket{nullptr, 0, 0};
    else
      error = ENOMEM;
  }
  ~Impl() {
    for (size_t i = 0; i < buckets.size(); ++i) free(buckets[i].data);
  }

  uint64_t slots() const { return fmt::slot_count(keys); }
  uint64_t index_at() const { return fmt::kHeaderSize + area.size(); }
  uint64_t slots_at() const {
    return index_at() + uint64_t{offsets.size()} * fmt::kIndexEntrySize;
  }
  uint64_t total() const { return slots_at() + slots() * fmt::kSlotSize; }

  const unsigned char *record(uint32_t index, uint32_t *len) const {
    const unsigned char *p = area.data() + (offsets[index] - fmt::kHeaderSize);
    *len = fmt::load_u32(p);
    return p + fmt::kLengthSize;
  }

  Bucket &bucket_of(uint32_t hash) const {
    return buckets[bits == 0 ? 0 : hash >> (32 - bits)];
  }

  bool insert(Bucket &b, size_t at, const Entry &e);
  bool split();
  void emit_header(unsigned char *h) const;
  bool emit(Sink &out) const;
  uint64_t overflow() const;
};

bool CdbWriter::Impl::insert(Bucket &b, size_t at, const Entry &e) {
  if (b.size == b.cap) {
    size_t cap = size_t{b.cap} + b.cap / 8 + 4;
    Entry *p = static_cast<Entry *>(realloc(b.data, cap * sizeof(Entry)));
    if (p == nullptr) return false;
    b.data = p;
    b.cap = static_cast<uint32_t>(cap);
  }
  memmove(b.data + at + 1, b.data + at, (b.size - at) * sizeof(Entry));
  b.data[at] = e;
  ++b.size;
  return true;
}

// Doubles the buckets: bucket i becomes 2i and 2i + 1 by the next hash bit.
// Each is done in place from the last down, so the directory grows once and
// the entries are copied bucket by bucket.
bool CdbWriter::Impl::split() {
  size_t n = buckets.size();
  if (!buckets.grow_for(n)) return false;
  buckets.extend(n);
  uint32_t bit = 1u << (31 - bits);
  for (size_t i = n; i-- > 0;) {
    Bucket old = buckets[i];
    Entry *end = old.data + old.size;
    Entry *mid = std::partition_point(
        old.data, end, [bit](const Entry &e) { return (e.hash & bit) == 0; });
    uint32_t high = static_cast<uint32_t>(end - mid);
    uint32_t low = old.size - high;
    Bucket hi{nullptr, 0, 0};
    if (high != 0) {
      uint32_t cap = high + high / 8 + 4;
      hi.data = static_cast<Entry *>(malloc(cap * sizeof(Entry)));
      if (hi.data == nullptr) {
        // Give up with every block owned exactly once: buckets 0..i are
        // unsplit, those from 2i + 2 split, the ones between moved away.
        for (size_t k = i + 1; k <= 2 * i + 1; ++k)
          buckets[k] = Bucket{nullptr, 0, 0};
        return false;
      }
      memcpy(hi.data, mid, high * sizeof(Entry));
      hi.size = high;
      hi.cap = cap;
    }
    Bucket lo = old;
    lo.size = low;
    if (low + low / 8 + 4 < old.cap) {
      uint32_t cap = low + low / 8 + 4;
      if (void *p = realloc(old.data, cap * sizeof(Entry))) {
        lo.data = static_cast<Entry *>(p);
        lo.cap = cap;
      }
    }
    buckets[2 * i] = lo;
    buckets[2 * i + 1] = hi;
  }
  ++bits;
  return true;
}

void CdbWriter::Impl::emit_header(unsigned char *h) const {
  memset(h, 0, fmt::kHeaderSize);
  memcpy(h + fmt::kMagicAt, fmt::kMagic, sizeof fmt::kMagic);
  fmt::store_u32(h + fmt::kVersionAt, fmt::kVersion);
  fmt::store_u64(h + fmt::kSourceSizeAt, source_size);
  fmt::store_u64(h + fmt::kSourceSecAt, static_cast<uint64_t>(source_sec));
  fmt::store_u32(h + fmt::kSourceNsecAt, source_nsec);
  fmt::store_u32(h + fmt::kRecordCountAt,
                 static_cast<uint32_t>(offsets.size()));
  fmt::store_u32(h + fmt::kSlotCountAt, static_cast<uint32_t>(slots()));
  fmt::store_u32(h + fmt::kIndexAt, static_cast<uint32_t>(index_at()));
  fmt::store_u32(h + fmt::kSlotsAt, static_cast<uint32_t>(slots_at()));
  fmt::store_u32(h + fmt::kRecordsAt, fmt::kHeaderSize);
  fmt::store_u32(h + fmt::kRecordsSizeAt, static_cast<uint32_t>(area.size()));
  fmt::store_u32(h + fmt::kFileSizeAt, static_cast<uint32_t>(total()));
}

// Linear probing over keys taken in hash order places each key at
// max(home, slot after the previous key). Returns how many keys that puts
// past the last slot; they wrap to slots 0 and on.
uint64_t CdbWriter::Impl::overflow() const {
  uint32_t s = static_cast<uint32_t>(slots());
  uint64_t next = 0;
  for (size_t b = 0; b < buckets.size(); ++b)
    for (uint32_t i = 0; i < buckets[b].size; ++i)
      next =
          std::max<uint64_t>(fmt::home_slot(buckets[b].data[i].hash, s), next) +
          1;
  return next > s ? next - s : 0;
}

bool CdbWriter::Impl::emit(Sink &out) const {
  unsigned char chunk[4096];
  static_assert(sizeof chunk >= fmt::kHeaderSize &&
                sizeof chunk % fmt::kIndexEntrySize == 0);
  emit_header(chunk);
  if (!out.put(chunk, fmt::kHeaderSize)) return false;
  if (area.size() != 0 && !out.put(area.data(), area.size())) return false;

  size_t used = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    fmt::store_u32(chunk + used, offsets[i]);
    used += fmt::kIndexEntrySize;
    if (used == sizeof chunk) {
      if (!out.put(chunk, used)) return false;
      used = 0;
    }
  }
  if (used != 0 && !out.put(chunk, used)) return false;

  // The first keys must then start after the wrapped ones. That cannot
  // push more keys past the end: the push would have to carry through one
  // run of all the keys from slot `wrapped` on, and with fewer keys than
  // slots that run leaves fewer than `wrapped` keys past the end.
  uint64_t wrapped = overflow();

  uint32_t s = static_cast<uint32_t>(slots());
  static constexpr unsigned char kEmpty[fmt::kSlotSize] = {};
  auto put_entry = [&](const Entry &e) {
    unsigned char slot[fmt::kSlotSize];
    fmt::store_u32(slot + fmt::kSlotHashAt, e.hash);
    fmt::store_u32(slot + fmt::kSlotRecordAt, offsets[e.record]);
    fmt::store_u32(slot + fmt::kSlotKeyAt, e.key);
    return out.put(slot, sizeof slot);
  };

  // Slots 0 to wrapped - 1 hold the last `wrapped` keys in hash order.
  size_t b = buckets.size();
  uint32_t i = 0;
  for (uint64_t left = wrapped; left != 0;) {
    --b;
    if (buckets[b].size >= left) {
      i = static_cast<uint32_t>(buckets[b].size - left);
      left = 0;
    } else {
      left -= buckets[b].size;
    }
  }
  for (size_t bb = b; bb < buckets.size(); ++bb)
    for (uint32_t j = bb == b ? i : 0; j < buckets[bb].size; ++j)
      if (!put_entry(buckets[bb].data[j])) return false;

  // Then every other key at its place, empty slots between.
  uint64_t next = wrapped;
  size_t placed = 0;
  size_t before_wrap = keys - wrapped;
  for (size_t bb = 0; bb < buckets.size() && placed < before_wrap; ++bb) {
    for (uint32_t j = 0; j < buckets[bb].size && placed < before_wrap; ++j) {
      const Entry &e = buckets[bb].data[j];
      uint64_t pos = std::max<uint64_t>(fmt::home_slot(e.hash, s), next);
      if (pos >= s) return false;  // cannot happen, see above
      for (; next < pos; ++next)
        if (!out.put(kEmpty, sizeof kEmpty)) return false;
      if (!put_entry(e)) return false;
      ++next;
      ++placed;
    }
  }
  for (; next < s; ++next)
    if (!out.put(kEmpty, sizeof kEmpty)) return false;
  return true;
}

CdbWriter::CdbWriter() : impl_(new Impl) {}

CdbWriter::~CdbWriter() { delete impl_; }

uint32_t CdbWriter::add_record(std::string_view record) {
  Impl &m = *impl_;
  if (m.error != 0) return kNone;
  // Every offset, the file size among them, must fit a u32: check the file
  // as it would be with this record added.
  uint64_t grown = m.total() + fmt::kLengthSize + fmt::kIndexEntrySize;
  if (grown > UINT32_MAX || record.size() > UINT32_MAX - grown) {
    m.error = EFBIG;
    return kNone;
  }
  if (!m.area.grow_for(fmt::kLengthSize + record.size()) ||
      !m.offsets.grow_for(1)) {
    m.error = ENOMEM;
    return kNone;
  }
  uint32_t index = static_cast<uint32_t>(m.offsets.size());
  *m.offsets.extend(1) = static_cast<uint32_t>(m.index_at());
  unsigned char *p = m.area.extend(fmt::kLengthSize + record.size());
  fmt::store_u32(p, static_cast<uint32_t>(record.size()));
  if (!record.empty())
    memcpy(p + fmt::kLengthSize, record.data(), record.size());
  return index;
}

// A key reference that falls outside its record is refused: nothing is
// stored and the result is UINT32_MAX.
uint32_t CdbWriter::add_key(uint32_t index, size_t name_pos, bool with_proto) {
  Impl &m = *impl_;
  if (m.error != 0 || index >= m.offsets.size()) return kNone;
  uint32_t len;
  const unsigned char *rec = m.record(index, &len);
  if (name_pos >= len || len - name_pos - 1 < rec[name_pos]) return kNone;
  if (with_proto && (len < fmt::kRecordProtoAt ||
                     len - fmt::kRecordProtoAt < rec[fmt::kRecordProtoLenAt]))
    return kNone;
  // name_pos < len < 2^32 - 64, so bit 31 is free unless the record is huge.
  if (name_pos > fmt::kKeyPosMask) return kNone;
  uint32_t keyfield =
      static_cast<uint32_t>(name_pos) | (with_proto ? fmt::kKeyWithProto : 0);

  unsigned char key[fmt::kMaxKeySize];
  size_t keylen = key_bytes(rec, keyfield, key);
  uint32_t hash = fmt::key_hash(key, keylen);

  Bucket &b = m.bucket_of(hash);
  Entry *end = b.data + b.size;
  Entry *at = std::lower_bound(
      b.data, end, hash, [](const Entry &e, uint32_t h) { return e.hash < h; });
  for (; at != end && at->hash == hash; ++at) {
    uint32_t other_len;
    const unsigned char *other = m.record(at->record, &other_len);
    unsigned char other_key[fmt::kMaxKeySize];
    if (key_bytes(other, at->key, other_key) == keylen &&
        memcmp(other_key, key, keylen) == 0)
      return at->record;
  }
  if (!m.insert(b, static_cast<size_t>(at - b.data),
                Entry{hash, index, keyfield})) {
    m.error = ENOMEM;
    return kNone;
  }
  ++m.keys;
  if (m.keys > kSplitAverage * m.buckets.size() && m.bits < kMaxBucketBits &&
      !m.split())
    m.error = ENOMEM;
  return index;
}

void CdbWriter::set_source(uint64_t size, int64_t mtime_sec,
                           uint32_t mtime_nsec) {
  impl_->source_size = size;
  impl_->source_sec = mtime_sec;
  impl_->source_nsec = mtime_nsec;
}

uint32_t CdbWriter::records() const {
  return static_cast<uint32_t>(impl_->offsets.size());
}

size_t CdbWriter::keys() const { return impl_->keys; }

size_t CdbWriter::file_size() const {
  return static_cast<size_t>(impl_->total());
}

bool CdbWriter::write_file(const std::string &path, std::string *error) const {
  auto fail = [&](const std::string &what, const std::string &why) {
    if (error != nullptr) *error = what + ": " + why;
    return false;
  };
  const Impl &m = *impl_;
  if (m.error == EFBIG || m.total() > UINT32_MAX)
    return fail(path, "database would not fit in 4 GiB");
  if (m.error != 0) return fail(path, errno_text(m.error));

  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "."
                    : slash == 0               ? "/"
                                               : path.substr(0, slash);
  std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (base.empty()) return fail(path, errno_text(EISDIR));
  std::string tmp = path.substr(0, slash == std::string::npos ? 0 : slash + 1) +
                    "." + base + ".XXXXXX";

  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd == -1) return fail(path, errno_text(errno));
  auto discard = [&](int err) {
    unlink(tmp.c_str());
    return fail(path, errno_text(err));
  };

  {
    FdSink sink(fd);
    if (!m.emit(sink) || !sink.flush()) {
      close(fd);
      return discard(sink.error() != 0 ? sink.error() : EIO);
    }
  }
  int r;
  if (fchmod(fd, 0644) == -1) {
    int err = errno;
    close(fd);
    return discard(err);
  }
  do {
    r = fsync(fd);
  } while (r == -1 && errno == EINTR);
  if (r == -1) {
    int err = errno;
    close(fd);
    return discard(err);
  }
  if (close(fd) == -1) return discard(errno);
  if (rename(tmp.c_str(), path.c_str()) == -1) return discard(errno);

  // The new file is in place; make its name durable too. A failure here is
  // reported although `path` already holds the new database.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd == -1) return fail(dir, errno_text(errno));
  do {
    r = fsync(dfd);
  } while (r == -1 && errno == EINTR);
  int err = errno;
  close(dfd);
  if (r == -1) return fail(dir, errno_text(err));
  return true;
}

std::string CdbWriter::image() const {
  const Impl &m = *impl_;
  std::string out;
  if (m.error != 0 || m.total() > UINT32_MAX) return out;
  out.reserve(static_cast<size_t>(m.total()));
  StringSink sink(&out);
  m.emit(sink);
  return out;
}

}  // namespace servdb
