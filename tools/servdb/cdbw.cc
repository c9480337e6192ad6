// Writer of the compiled service database.
//
// Memory is what bounds a large build, so the writer keeps in memory only
// what finding and laying out the keys needs. A writer that streams
// (stream_to) writes the record area to the temporary file as it grows,
// block by block, each with its check, keeping the last blocks' bytes in
// memory, where the keys of the latest records are read; a key is kept as
// 12 bytes (its slot hash, record and key field) in a scratch file beside
// it, the latest ones in memory too. Without a file, both stay in memory.
// Every key is found again by a table of 4-byte places, through its hash;
// a place names the key and holds a few more of the hash's bits, and keys
// of equal hashes compare their bytes, read from the records. Until the
// source's digest gives the seed, the keys are hashed under a seed of this
// process's own, and again once it does: no input can make keys collide. The
// keys of a services file that are already taken are mostly those of the lines
// just before (a name under its protocols), which memory holds, or those of an
// earlier part in their order (a file by protocol), which are read back a run
// at a time; the rest are read back one by one, rarely.
//
// Once all are in, the table is dropped and the slot table laid out: the
// home slot grows with the hash, so the keys taken in hash order give it in
// one pass, straight into the file. The keys are read back in ranges of
// hashes, each sorted in memory in its turn, as many as the table's memory
// takes (one for a file of a few hundred thousand keys); the probes' length
// and where the table wraps, which the seed's check and the first slots
// need before the ranges come, are counted from the home slots alone.
// The record blocks' checks take the seed the file gets: the header's.

#include "cdbw.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "net/servdb_internal.h"
#include "replace.h"
#include "support/io.h"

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
  bool push(const T &v) {
    if (!grow_for(1)) return false;
    data_[size_++] = v;
    return true;
  }
  // Sets the size to `n`; elements past the old size are left unset.
  bool resize(size_t n) {
    if (n > size_ && !grow_for(n - size_)) return false;
    size_ = n;
    return true;
  }
  // Drops the first `n` elements, keeping the capacity.
  void drop_front(size_t n) {
    memmove(data_, data_ + n, (size_ - n) * sizeof(T));
    size_ -= n;
  }
  void clear() { size_ = 0; }
  void release() {
    free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }

 private:
  T *data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Arrays of at least this many bytes take large pages where the system
// gives them on request.
constexpr size_t kHugeFrom = size_t{2} << 20;

// A zeroed array of its own pages, given back whole when released. The key
// table is one: were it taken from malloc, freeing a large one would raise
// malloc's threshold for mapping blocks of their own, and the arrays that
// grow afterwards would be copied on the heap, holding two copies. Pages
// never written cost no memory; a large array is written all over (the key
// table is at least 3/8 full).
template <typename T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  ZeroedArray(const ZeroedArray &) = delete;
  ZeroedArray &operator=(const ZeroedArray &) = delete;
  ~ZeroedArray() { release(); }

  size_t size() const { return size_; }
  T &operator[](size_t i) const { return data_[i]; }

  // Makes the array `n` zero elements; false when memory is exhausted.
  bool reset(size_t n) {
    release();
    if (n == 0) return true;
    void *p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    // Large pages for a large array: it is written all over, at random
    // for the key table, and fewer pages cost fewer misses of the TLB.
    if (n * sizeof(T) >= kHugeFrom) madvise(p, n * sizeof(T), MADV_HUGEPAGE);
    data_ = static_cast<T *>(p);
    size_ = n;
    return true;
  }
  void release() {
    if (data_ != nullptr) munmap(data_, size_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
  }

 private:
  T *data_ = nullptr;
  size_t size_ = 0;
};

// An array of at most the size it is made for, in pages of its own, filled
// from the start: the keys of a range of hashes, sorted where they lie.
template <typename T>
class FixedArray {
 public:
  T *data() const { return data_.size() == 0 ? nullptr : &data_[0]; }
  size_t size() const { return size_; }
  T &operator[](size_t i) const { return data_[i]; }
  // Room for `n`, emptied; false when memory is exhausted.
  bool reset(size_t n) {
    size_ = 0;
    return data_.size() >= n || data_.reset(n);
  }
  // Appends `v`; false when full.
  bool push(const T &v) {
    if (size_ == data_.size()) return false;
    data_[size_++] = v;
    return true;
  }
  // Makes the size `n`, at most the room, the elements past the old size
  // left to the caller.
  void set_size(size_t n) { size_ = n; }
  void clear() { size_ = 0; }
  void release() {
    data_.release();
    size_ = 0;
  }

 private:
  ZeroedArray<T> data_;
  size_t size_ = 0;
};

// A stored key: its hash under the writer's seed (while the writer's
// `hashed` holds), the record that owns it, and its key field as it goes
// into the slot.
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

// Blocks written to a file at a time, and kept in memory after they are.
constexpr size_t kRunBlocks = 16;
constexpr size_t kRunPayload = kRunBlocks * fmt::kBlockPayload;
// Keys written to the scratch file at a time, and kept after they are.
constexpr size_t kKeyRun = 4096;
// Bytes of records read at once when they are read in order, and when a
// record wanted follows those read last.
constexpr size_t kReadAhead = size_t{1} << 20;
constexpr size_t kFollowAhead = size_t{64} << 10;

// Where logical offset `at` lies in the file.
constexpr uint64_t file_offset(uint64_t at) {
  return at / fmt::kBlockPayload * fmt::kBlockSize + at % fmt::kBlockPayload;
}

// Writes all `n` bytes at the descriptor's offset, over short writes and
// interrupted calls; false with errno set: the write's, or EIO for a write
// that wrote nothing.
bool write_all(int fd, const void *p, size_t n) {
  const char *c = static_cast<const char *>(p);
  while (n != 0) {
    ssize_t k = write(fd, c, n);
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

// The same at file offset `at`.
bool write_at(int fd, uint64_t at, const void *p, size_t n) {
  return lseek(fd, static_cast<off_t>(at), SEEK_SET) != -1 &&
         write_all(fd, p, n);
}

// Reads all `n` bytes at file offset `at`; a file that ends before is EIO.
bool read_at(int fd, uint64_t at, void *p, size_t n) {
  return servdb::support::read_at(fd, p, n, static_cast<off_t>(at));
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

// Buffers small writes to a descriptor. A put or flush that fails returns
// false with errno set.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool put(const void *p, size_t n) override {
    if (n > sizeof buf_ - used_) {
      if (!flush()) return false;
      if (n >= sizeof buf_) return write_all(fd_, p, n);
    }
    memcpy(buf_ + used_, p, n);
    used_ += n;
    return true;
  }
  bool flush() {
    size_t n = used_;
    used_ = 0;
    return write_all(fd_, buf_, n);
  }

 private:
  int fd_;
  size_t used_ = 0;
  char buf_[1 << 16];
};

// Cuts the logical bytes it is given, from the block-aligned logical offset
// `at` on, into blocks and hands each on to `out` with its check: a run of
// whole blocks at a time, built in place, so that a large write reaches the
// descriptor without another copy.
class BlockSink {
 public:
  BlockSink(Sink *out, fmt::Seed seed, uint64_t at = 0)
      : out_(out),
        seed_(seed),
        index_(static_cast<uint32_t>(at / fmt::kBlockPayload)),
        logical_(at) {}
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
    return ++held_ < kRunBlocks || flush();
  }

  Sink *out_;
  fmt::Seed seed_;
  uint32_t index_;    // of the block being filled
  uint64_t logical_;  // logical bytes taken, from the start of the file
  size_t used_ = 0;   // the block's payload bytes so far
  size_t held_ = 0;   // sealed blocks in buf_ before it
  unsigned char buf_[kRunBlocks * fmt::kBlockSize];
};

bool same_seed(fmt::Seed a, fmt::Seed b) {
  return a.k0 == b.k0 && a.k1 == b.k1;
}

// The record area's logical bytes, from kRecordsArea on: all in memory, or
// in the file, block by block with their checks from block 1 on, the last
// blocks' bytes in memory too.
class RecordArea {
 public:
  RecordArea() = default;
  RecordArea(const RecordArea &) = delete;
  RecordArea &operator=(const RecordArea &) = delete;

  uint64_t end() const { return end_; }
  uint64_t size() const { return end_ - kRecordsArea; }
  bool in_file() const { return fd_ >= 0; }

  // From now on blocks go to `fd` as they fill; the area must be empty.
  bool use_file(int fd) {
    fd_ = fd;
    return lseek(fd, static_cast<off_t>(fmt::kBlockSize), SEEK_SET) != -1;
  }
  // The seed of the checks from now on, as far as no block was written.
  void set_seed(fmt::Seed seed) {
    if (written_ == kRecordsArea) seed_ = seed;
  }

  // Appends `n` bytes, zeros when `p` is null. False with errno set
  // (ENOMEM, or a write's).
  bool append(const void *p, size_t n) {
    const unsigned char *c = static_cast<const unsigned char *>(p);
    while (n != 0) {
      size_t k = in_file() ? std::min(n, kRunPayload) : n;
      if (!buf_.grow_for(k)) {
        errno = ENOMEM;
        return false;
      }
      unsigned char *to = buf_.extend(k);
      if (c != nullptr) {
        memcpy(to, c, k);
        c += k;
      } else {
        memset(to, 0, k);
      }
      end_ += k;
      n -= k;
      if (in_file() && end_ - written_ >= kRunPayload && !write_full()) {
        return false;
      }
    }
    return true;
  }

  // The bytes [at, at + n) where memory holds them all, else null.
  const unsigned char *peek(uint64_t at, uint64_t n) const {
    if (at < held_ || at > end_ || end_ - at < n) return nullptr;
    return buf_.data() + (at - held_);
  }

  // Copies [at, at + n) to `out`; false with errno set.
  bool read(uint64_t at, unsigned char *out, size_t n) const {
    if (at + n > end_) {
      errno = EIO;
      return false;
    }
    if (at < held_) {
      // From the file: the blocks' whole span at once, then their payloads.
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, held_ - at));
      uint64_t from = file_offset(at);
      uint64_t to = file_offset(at + k - 1) + 1;
      size_t span = static_cast<size_t>(to - from);
      if (!in_.resize(span)) {
        errno = ENOMEM;
        return false;
      }
      if (!read_at(fd_, from, in_.data(), span)) return false;
      const unsigned char *p = in_.data();
      for (size_t done = 0; done < k;) {
        size_t piece = std::min<size_t>(
            k - done,
            fmt::kBlockPayload -
                static_cast<size_t>((at + done) % fmt::kBlockPayload));
        memcpy(out + done, p, piece);
        done += piece;
        p += piece + fmt::kBlockCheckSize;
      }
      at += k;
      out += k;
      n -= k;
    }
    if (n != 0) memcpy(out, buf_.data() + (at - held_), n);
    return true;
  }

  // In memory only: the bytes, for the image.
  const unsigned char *data() const { return buf_.data(); }

  // Writes what is left to the file, the last block padded with zeros, with
  // checks under `seed`; the blocks written before under another seed are
  // read back and sealed again. The file's offset is then at the end of the
  // area's last block. False with errno set.
  bool finish(fmt::Seed seed) {
    if (!same_seed(seed, seed_) && written_ > kRecordsArea && !reseal(seed))
      return false;
    seed_ = seed;
    if (lseek(fd_, static_cast<off_t>(file_offset(written_)), SEEK_SET) == -1)
      return false;
    uint64_t last = fmt::block_start_after(end_);
    while (written_ < last)
      if (!write_run(std::min<uint64_t>(last, written_ + kRunPayload)))
        return false;
    return true;
  }

 private:
  // Writes the blocks that are full, then keeps in memory a run of them
  // below the ones not written.
  bool write_full() {
    uint64_t full = end_ / fmt::kBlockPayload * fmt::kBlockPayload;
    while (written_ < full)
      if (!write_run(std::min<uint64_t>(full, written_ + kRunPayload)))
        return false;
    if (written_ - held_ > kRunPayload) {
      size_t drop = static_cast<size_t>(written_ - kRunPayload - held_);
      buf_.drop_front(drop);
      held_ += drop;
    }
    return true;
  }

  // Writes the blocks from `written_` to logical offset `to` (a block's
  // start, or the first past end_), zeros after end_.
  bool write_run(uint64_t to) {
    size_t blocks = static_cast<size_t>((to - written_) / fmt::kBlockPayload);
    if (!out_.resize(blocks * fmt::kBlockSize)) {
      errno = ENOMEM;
      return false;
    }
    unsigned char *b = out_.data();
    for (uint64_t at = written_; at < to; at += fmt::kBlockPayload) {
      size_t have = static_cast<size_t>(
          std::min<uint64_t>(fmt::kBlockPayload, end_ - at));
      memcpy(b, buf_.data() + (at - held_), have);
      memset(b + have, 0, fmt::kBlockPayload - have);
      seal(b, at);
      b += fmt::kBlockSize;
    }
    if (!write_all(fd_, out_.data(), out_.size())) return false;
    written_ = to;
    return true;
  }

  void seal(unsigned char *block, uint64_t at) const {
    uint32_t index = static_cast<uint32_t>(at / fmt::kBlockPayload);
    fmt::store_u32(block + fmt::kBlockPayload,
                   fmt::block_check(seed_, index, block));
  }

  // The checks of the blocks written, made again under `seed`.
  bool reseal(fmt::Seed seed) {
    seed_ = seed;
    if (!out_.resize(kRunBlocks * fmt::kBlockSize)) {
      errno = ENOMEM;
      return false;
    }
    for (uint64_t at = kRecordsArea; at < written_; at += kRunPayload) {
      uint64_t to = std::min<uint64_t>(written_, at + kRunPayload);
      size_t bytes =
          static_cast<size_t>((to - at) / fmt::kBlockPayload * fmt::kBlockSize);
      if (!read_at(fd_, file_offset(at), out_.data(), bytes)) return false;
      for (size_t i = 0; i * fmt::kBlockSize < bytes; ++i)
        seal(out_.data() + i * fmt::kBlockSize, at + i * fmt::kBlockPayload);
      if (!write_at(fd_, file_offset(at), out_.data(), bytes)) return false;
    }
    return true;
  }

  int fd_ = -1;
  fmt::Seed seed_ = {};          // of the checks of the blocks written
  PodArray<unsigned char> buf_;  // the bytes [held_, end_)
  uint64_t held_ = kRecordsArea;
  uint64_t written_ = kRecordsArea;  // the blocks before are in the file
  uint64_t end_ = kRecordsArea;
  PodArray<unsigned char> out_;         // blocks on their way to the file
  mutable PodArray<unsigned char> in_;  // blocks read back
};

// The stored keys, in the order they came: all in memory, or in a scratch
// file with the latest ones in memory too.
class KeyStore {
 public:
  KeyStore() = default;
  KeyStore(const KeyStore &) = delete;
  KeyStore &operator=(const KeyStore &) = delete;

  size_t size() const { return size_; }
  // From now on keys go to `fd`; the store must be empty.
  void use_file(int fd) { fd_ = fd; }

  // False with errno set (ENOMEM, or a write's).
  bool push(const Entry &s) {
    if (fd_ >= 0 && buf_.size() == 2 * kKeyRun && !write_out()) return false;
    if (!buf_.push(s)) {
      errno = ENOMEM;
      return false;
    }
    ++size_;
    return true;
  }

  // Key `i`. One read back from the file comes with a few after it, and
  // with a run of them when it follows the last ones read: the keys taken
  // again of a file's later part are often those of an earlier part, in
  // their order.
  bool get(size_t i, Entry *out) const {
    if (i >= held_) {
      *out = buf_[i - held_];
      return true;
    }
    const size_t end = near_first_ + near_.size();
    if (i < near_first_ || i >= end) {
      size_t n = i >= end && i - end < kKeyRun ? kKeyRun : kKeysNear;
      n = std::min(n, held_ - i);
      if (!near_.resize(n)) {
        errno = ENOMEM;
        return false;
      }
      near_first_ = i;
      if (!read_at(fd_, uint64_t{i} * sizeof(Entry), near_.data(),
                   n * sizeof(Entry))) {
        near_.clear();
        return false;
      }
    }
    *out = near_[i - near_first_];
    return true;
  }

  // Calls f(keys, n, first) on every key in order, a run at a time; stops
  // at the first call that returns false. False with errno set when the
  // keys cannot be read or f fails.
  template <typename F>
  bool scan(F f) const {
    for (size_t i = 0; i < held_; i += kKeyRun) {
      size_t n = std::min(kKeyRun, held_ - i);
      if (!read_run(i, n) || !f(run_.data(), n, i)) return false;
    }
    return held_ == size_ || f(buf_.data(), size_ - held_, held_);
  }

  // The same with the keys writable: what f changes is kept.
  template <typename F>
  bool update(F f) {
    if (fd_ < 0) return f(buf_.data(), size_, size_t{0});
    // Every key to the file first, none held.
    if (!write_out()) return false;
    near_.clear();
    buf_.clear();
    held_ = size_;
    for (size_t i = 0; i < size_; i += kKeyRun) {
      size_t n = std::min(kKeyRun, size_ - i);
      if (!read_run(i, n) || !f(run_.data(), n, i) ||
          !write_at(fd_, uint64_t{i} * sizeof(Entry), run_.data(),
                    n * sizeof(Entry)))
        return false;
    }
    return true;
  }

 private:
  // Writes the keys not yet written and keeps a run of them held.
  bool write_out() {
    size_t from = written_ - held_;
    if (from < buf_.size() &&
        !write_at(fd_, uint64_t{written_} * sizeof(Entry), buf_.data() + from,
                  (buf_.size() - from) * sizeof(Entry)))
      return false;
    written_ = size_;
    if (buf_.size() > kKeyRun) {
      size_t drop = buf_.size() - kKeyRun;
      buf_.drop_front(drop);
      held_ += drop;
    }
    return true;
  }

  bool read_run(size_t first, size_t n) const {
    if (!run_.resize(n)) {
      errno = ENOMEM;
      return false;
    }
    return read_at(fd_, uint64_t{first} * sizeof(Entry), run_.data(),
                   n * sizeof(Entry));
  }

  static constexpr size_t kKeysNear = 16;

  int fd_ = -1;
  PodArray<Entry> buf_;           // the keys [held_, size_)
  mutable PodArray<Entry> near_;  // keys read back, from near_first_ on
  mutable size_t near_first_ = 0;
  size_t held_ = 0;
  size_t written_ = 0;  // the keys before are in the file
  size_t size_ = 0;
  mutable PodArray<Entry> run_;
};

// Bytes of the record area read back from the file, from logical offset
// `at` on.
struct Readback {
  PodArray<unsigned char> bytes;
  uint64_t at = 0;
};

// A range of hashes, by their top byte, laid out from memory at once.
struct Range {
  unsigned lo, hi;  // top bytes [lo, hi)
  size_t count;     // keys in it
  size_t first;     // keys in the ranges before it
};

// Home slots in the table's last this many slots (or as many as the keys
// in memory at once) are kept while the homes are counted: the keys that
// wrap past its end are among them.
constexpr uint64_t kTailSlots = uint64_t{1} << 16;

}  // namespace

struct CdbWriter::Impl {
  Impl();

  RecordArea area;
  PodArray<uint32_t> offsets;  // logical offset of each record's length
  KeyStore keys;
  // Open addressing over the keys by hash, 2^table_bits places while keys
  // are added, none once laid out. A place is 0 when empty, else the key's
  // number + 1 in its low table_bits bits and, above them, the hash's low
  // bits: most places that hold another key are passed over without
  // reading it.
  ZeroedArray<uint32_t> table;
  size_t table_peak = 0;  // bytes the table took at most
  // The seed of the hashes while the source is not known (or its seed is
  // fixed for a test): this process's own, which no input can know, so
  // that no input makes keys collide in the table. Once the source is set,
  // the seed derives from its digest, which no source can choose either.
  fmt::Seed own_seed;
  fmt::Seed add_seed;  // the one keys are hashed with while they are added

  // Owners of port keys, by port, for the key without protocol and for the
  // first few protocols seen: most entries share their port keys with
  // others, and these answer them without a search. Other protocols take
  // the general way.
  PodArray<uint32_t> port_owner[1 + kPortProtocols];
  std::string port_proto[1 + kPortProtocols];  // [0] unused
  size_t port_protos = 0;

  struct servent_source source = {};
  fmt::Seed seed;  // of the slot hash, as the header records it
  fmt::Seed fixed_seed = {};
  // While `hashed`, counts the stored keys by their hash's top byte.
  size_t top[256] = {};

  // The layout: the keys in hash order, in ranges, and the table's size and
  // wrap. Made by lay_out, valid while `laid_out`, until a key or the seed
  // changes.
  uint64_t lay_slots = 0;
  uint64_t wrapped = 0;  // keys past the table's end, in its first slots
  PodArray<Range> ranges;
  size_t loaded = 0;         // the range in `sorted`
  FixedArray<Entry> sorted;  // that range's keys, sorted
  PodArray<Entry> tail;      // the keys that wrap (more ranges than one)
  size_t budget = 0;  // keys in memory at once, at most (but in one range)
  size_t range_for_testing = 0;

  // Streaming: the replacement of the target under way and the scratch
  // file of the keys (`scratch`); or why streaming could not start.
  std::unique_ptr<Replacement> replacement;
  std::string out_path;
  std::string stream_error;

  // Records read back from the file: the one whose keys are being added,
  // and the others (owners of keys found, records read in order), each
  // kept apart so that neither drops the other.
  Readback adding, others;

  unsigned table_bits = 0;
  // The errno of the first record or key refused (EFBIG, ENOMEM), with
  // which every call then refuses; 0 before.
  int refused = 0;
  // The errno of the first failure to write or read the files the writer
  // streams to (the records are then lost): every call then refuses.
  int io_error = 0;
  int scratch = -1;
  bool seed_fixed = false;  // set_seed_for_testing: the first attempt's seed
  // Every stored key's hash is its slot hash under `seed`.
  bool hashed = true;
  bool laid_out = false;
  bool finished = false;  // written: the writer takes nothing more

  ~Impl() {
    if (scratch >= 0) close(scratch);
  }

  // Refuses the call: with the first refusal's errno, else with `err`,
  // which is then recorded when `final`.
  uint32_t refuse(int err, bool final = true) {
    if (refused == 0 && io_error == 0 && final) refused = err;
    errno = io_error != 0 ? io_error : refused != 0 ? refused : err;
    return kNone;
  }
  uint32_t io_failed(int err) {
    if (io_error == 0 && refused == 0) io_error = err;
    return refuse(err, false);
  }
  // The same where a call that stores a key or a record failed with `err`:
  // memory, or the files.
  uint32_t failed(int err) {
    return err == ENOMEM ? refuse(ENOMEM) : io_failed(err);
  }
  // For the steps that return bool.
  bool out_of_memory() {
    refuse(ENOMEM);
    return false;
  }
  bool cannot_read(int err) {
    failed(err);
    return false;
  }
  bool stopped() const { return refused != 0 || io_error != 0 || finished; }

  // The parts' logical offsets, each starting a block, and the file's
  // size in bytes with the blocks' checks.
  size_t key_count() const { return keys.size(); }
  uint64_t slots() const { return fmt::slot_count(key_count()); }
  uint64_t records_end() const { return area.end(); }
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

  bool record(uint32_t index, bool in_order, const unsigned char **rec,
              uint32_t *len, Readback *from = nullptr);
  size_t key_of(uint32_t record, uint32_t field, bool in_order,
                unsigned char *out);

  // The table's parts of a hash and of a place.
  size_t home(uint32_t hash) const {
    return static_cast<size_t>(hash >> (32 - table_bits));
  }
  uint32_t index_mask() const {
    return static_cast<uint32_t>((uint64_t{1} << table_bits) - 1);
  }
  uint32_t place_of(uint32_t hash, size_t entry) const {
    return static_cast<uint32_t>(uint64_t{hash} << table_bits) |
           static_cast<uint32_t>(entry + 1);
  }

  fmt::Seed attempt_seed(uint32_t attempt) const;
  void set_seed(fmt::Seed s);
  bool use_seed(fmt::Seed s);
  bool sort_range(Entry *a, size_t n);
  void sort_part(Entry *a, size_t n, int shift);
  bool order_ties(Entry *a, size_t n);
  bool plan(uint64_t *displacement);
  bool plan_ranges(uint64_t *displacement);
  template <typename F>
  bool load_range(size_t r, F each);
  bool load_range(size_t r) {
    return load_range(r, [](const Entry &) { return true; });
  }
  void drop_layout();
  bool lay_out();
  bool rebuild_table(unsigned bits);
  // A key on its way in: its field, bytes and hash.
  struct Pending {
    bool valid;
    uint32_t keyfield, hash;
    size_t keylen;
    unsigned char key[layout::kMaxKeySize];
  };
  bool prepare(const unsigned char *rec, uint32_t len, const NameKey &key,
               Pending *p) const;
  bool make_room(size_t more);
  uint32_t store(uint32_t index, const Pending &p);
  bool find(uint32_t hash, const unsigned char *key, size_t keylen,
            uint32_t *owner, size_t *free_place);
  void emit_header(unsigned char *h) const;
  bool emit_index(BlockSink &out) const;
  bool emit_slots(BlockSink &out);
  bool emit(Sink &out);
  bool emit_file(int fd);
};

CdbWriter::Impl::Impl() {
  // The own seed need not be secret from this process, only unguessable by
  // whoever wrote the input; it never reaches the file.
  if (getrandom(&own_seed, sizeof own_seed, GRND_NONBLOCK) !=
      ssize_t(sizeof own_seed)) {
    own_seed.k0 = uint64_t(uintptr_t(this)) ^ uint64_t(getpid()) << 32;
    own_seed.k1 = uint64_t(time(nullptr)) * 0x9e3779b97f4a7c15u;
  }
  seed = add_seed = own_seed;
  area.set_seed(seed);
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

// The seed of the hashes from now on: the keys stored are hashed again
// before they are laid out or more are added.
void CdbWriter::Impl::set_seed(fmt::Seed s) {
  if (same_seed(s, seed)) return;
  seed = s;
  area.set_seed(s);
  if (key_count() != 0) hashed = false;
  // The table finds keys by their hashes.
  table.release();
  table_bits = 0;
  laid_out = false;
}

// Record `index`, from memory or read back; `in_order`: the records after
// it are wanted next, and are read with it. Its bytes stay valid until the
// next call. False with errno set when it cannot be read.
bool CdbWriter::Impl::record(uint32_t index, bool in_order,
                             const unsigned char **rec, uint32_t *len,
                             Readback *from) {
  const uint64_t at = offsets[index];
  auto take = [rec, len](const unsigned char *p) {
    *len = fmt::load_u32(p);
    *rec = p + fmt::kLengthSize;
  };
  if (const unsigned char *p = area.peek(at, fmt::kLengthSize)) {
    uint32_t n = fmt::load_u32(p);
    if (area.peek(at, fmt::kLengthSize + uint64_t{n}) != nullptr) {
      take(p);
      return true;
    }
  }
  Readback &r = from != nullptr ? *from : others;
  auto held = [&](uint64_t n) {
    return at >= r.at && at - r.at <= r.bytes.size() &&
           r.bytes.size() - (at - r.at) >= n;
  };
  auto load = [&](uint64_t n) {
    if (!r.bytes.resize(static_cast<size_t>(n))) {
      errno = ENOMEM;
      return false;
    }
    r.at = at;
    return area.read(at, r.bytes.data(), r.bytes.size());
  };
  // Records wanted in order come a large piece at a time, and so do those
  // that follow the last piece read (the owners of keys taken again, in
  // their order); a record elsewhere comes with a little after it.
  const uint64_t left = records_end() - at;
  const uint64_t end = r.at + r.bytes.size();
  const uint64_t ahead = in_order                               ? kReadAhead
                         : at >= end && at - end < kFollowAhead ? kFollowAhead
                                                                : 512;
  if (!held(fmt::kLengthSize) && !load(std::min<uint64_t>(left, ahead)))
    return false;
  if (!held(fmt::kLengthSize)) {
    errno = EIO;
    return false;
  }
  uint64_t n =
      fmt::kLengthSize + uint64_t{fmt::load_u32(r.bytes.data() + (at - r.at))};
  if (!held(n) && !load(std::max<uint64_t>(n, std::min<uint64_t>(left, ahead))))
    return false;
  if (!held(n)) {
    errno = EIO;
    return false;
  }
  take(r.bytes.data() + (at - r.at));
  return true;
}

// The key of `field` in record `record` into `out`: its length, or 0 when
// it cannot be read (errno set) or lies outside the record (errno EINVAL).
size_t CdbWriter::Impl::key_of(uint32_t record_index, uint32_t field,
                               bool in_order, unsigned char *out) {
  const unsigned char *rec;
  uint32_t len;
  if (!record(record_index, in_order, &rec, &len)) return 0;
  size_t n = layout::key_at(rec, len, field, out);
  if (n == 0) errno = EINVAL;
  return n;
}

// Gives every stored key its slot hash under `s`, reading the keys back
// from their records, unless they have it.
bool CdbWriter::Impl::use_seed(fmt::Seed s) {
  set_seed(s);
  if (hashed) return true;
  std::fill(std::begin(top), std::end(top), size_t{0});
  unsigned char key[layout::kMaxKeySize];
  bool ok = keys.update([&](Entry *k, size_t n, size_t) {
    for (size_t i = 0; i < n; ++i) {
      size_t len = key_of(k[i].record, k[i].key, true, key);
      if (len == 0) return false;
      k[i].hash = fmt::key_hash(seed, key, len);
      ++top[k[i].hash >> 24];
    }
    return true;
  });
  if (!ok) return cannot_read(errno);
  hashed = true;
  return true;
}

// Sorts keys by hash, then key bytes. False when a key could not be read.
bool CdbWriter::Impl::sort_range(Entry *a, size_t n) {
  sort_part(a, n, 24);
  return order_ties(a, n);
}

// Sorts keys by hash (then record and key field, for a fixed order) in
// place, a byte of the hash at a time from the top while a part is large,
// then by comparisons within parts that fit in a cache.
void CdbWriter::Impl::sort_part(Entry *a, size_t n, int shift) {
  constexpr size_t kCompareBelow = 4096;
  if (n < kCompareBelow || shift < 0) {
    std::sort(a, a + n, [](const Entry &x, const Entry &y) {
      if (x.hash != y.hash) return x.hash < y.hash;
      return x.record != y.record ? x.record < y.record : x.key < y.key;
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

// Puts each run of keys of equal hashes, which sort_part left by record,
// in the order of their bytes, read first: rare runs, of a few keys. False
// when a key could not be read.
bool CdbWriter::Impl::order_ties(Entry *a, size_t n) {
  struct Tie {
    Entry entry;
    size_t at, len;  // its bytes in `bytes`
  };
  PodArray<Tie> ties;
  PodArray<unsigned char> bytes;
  for (size_t i = 0; i + 1 < n;) {
    size_t j = i + 1;
    while (j < n && a[j].hash == a[i].hash) ++j;
    if (j - i > 1) {
      ties.clear();
      bytes.clear();
      for (size_t k = i; k < j; ++k) {
        if (!bytes.grow_for(layout::kMaxKeySize) || !ties.grow_for(1))
          return out_of_memory();
        size_t len =
            key_of(a[k].record, a[k].key, false, bytes.data() + bytes.size());
        if (len == 0) return cannot_read(errno);
        *ties.extend(1) = Tie{a[k], bytes.size(), len};
        bytes.extend(len);
      }
      const unsigned char *b = bytes.data();
      std::sort(ties.data(), ties.data() + ties.size(),
                [b](const Tie &x, const Tie &y) {
                  return key_cmp(b + x.at, x.len, b + y.at, y.len) < 0;
                });
      for (size_t k = i; k < j; ++k) a[k] = ties[k - i].entry;
    }
    i = j;
  }
  return true;
}

// Loads the keys of range `r` into `sorted`, sorted: each put among the
// keys of its hash's top byte as it comes, whose number `top` gives, and
// those sorted. `each` sees every stored key on the way (false: memory ran
// out).
template <typename F>
bool CdbWriter::Impl::load_range(size_t r, F each) {
  const Range &range = ranges[r];
  size_t at[256], end[256];
  size_t n = 0;
  for (unsigned b = range.lo; b < range.hi; ++b) {
    at[b] = n;
    n += top[b];
    end[b] = n;
  }
  if (n != range.count) return cannot_read(EIO);
  sorted.set_size(n);
  Entry *a = sorted.data();
  bool memory = true;
  bool ok = keys.scan([&](const Entry *k, size_t count, size_t) {
    for (size_t i = 0; i < count; ++i) {
      if (!each(k[i])) return memory = false;
      unsigned t = k[i].hash >> 24;
      if (t < range.lo || t >= range.hi) continue;
      if (at[t] == end[t]) {
        errno = EIO;  // more than were counted
        return false;
      }
      a[at[t]++] = k[i];
    }
    return true;
  });
  if (!memory) return out_of_memory();
  if (!ok) return cannot_read(errno);
  loaded = r;
  size_t from = 0;
  for (unsigned b = range.lo; b < range.hi; ++b) {
    if (at[b] != end[b]) return cannot_read(EIO);
    sort_part(a + from, end[b] - from, 16);
    from = end[b];
  }
  return order_ties(a, n);
}

void CdbWriter::Impl::drop_layout() {
  laid_out = false;
  ranges.release();
  sorted.release();
  tail.release();
}

// Cuts the hashes into ranges and lays the table out under the seed the
// keys are hashed with: the keys of the first range sorted in `sorted`, the
// keys that wrap in their place, and in `*displacement` the total distance,
// in slots, of the keys from their home slots: the extra slots that finding
// each key once probes.
bool CdbWriter::Impl::plan(uint64_t *displacement) {
  ranges.clear();
  const size_t n = key_count();
  budget = range_for_testing;
  if (budget == 0)
    budget = std::max<size_t>(size_t{8} << 20, table_peak) / sizeof(Entry);
  for (unsigned b = 0; b < 256; ++b) {
    Range *last = ranges.size() == 0 ? nullptr : &ranges[ranges.size() - 1];
    if (last == nullptr ||
        (last->count != 0 && last->count + top[b] > budget)) {
      size_t first = last == nullptr ? 0 : last->first + last->count;
      if (last != nullptr) last->hi = b;
      if (!ranges.push(Range{b, 256, 0, first})) return out_of_memory();
    }
    ranges[ranges.size() - 1].count += top[b];
  }
  lay_slots = slots();
  size_t largest = 0;
  for (size_t r = 0; r < ranges.size(); ++r)
    largest = std::max(largest, ranges[r].count);
  if (!sorted.reset(largest)) return out_of_memory();
  if (ranges.size() > 1) return plan_ranges(displacement);

  // One range: the table from the keys in order.
  if (!load_range(0)) return false;
  uint64_t next = 0, total = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t home = fmt::home_slot(sorted[i].hash, uint32_t(lay_slots));
    uint64_t pos = std::max(home, next);
    total += pos - home;
    next = pos + 1;
  }
  wrapped = next > lay_slots ? next - lay_slots : 0;
  *displacement = total;
  return true;
}

// The same over ranges: the homes counted, as they alone fix which slots
// the keys take and so the distances and the wrap, while the first range is
// loaded; then the keys that wrap, from the table's last slots.
bool CdbWriter::Impl::plan_ranges(uint64_t *displacement) {
  const uint32_t s = static_cast<uint32_t>(lay_slots);
  const uint64_t tail_slots = std::min<uint64_t>(kTailSlots, budget);
  const uint64_t tail_from = s > tail_slots ? s - tail_slots : 0;
  // One byte a slot; the rare slot that is the home of 255 keys or more
  // lists its later ones apart.
  ZeroedArray<unsigned char> count;
  PodArray<uint32_t> more;
  PodArray<Entry> near_end;
  if (!count.reset(s)) return out_of_memory();
  bool ok = load_range(0, [&](const Entry &k) {
    uint32_t home = fmt::home_slot(k.hash, s);
    if (count[home] != 255)
      ++count[home];
    else if (!more.push(home))
      return false;
    return home < tail_from || near_end.push(k);
  });
  if (!ok) return false;

  // Slot by slot, the keys waiting for a slot past their home: each waits
  // one slot more at each, and one is placed wherever any waits.
  std::sort(more.data(), more.data() + more.size());
  uint64_t waiting = 0, total = 0, cluster = 0;
  size_t m = 0;
  for (uint32_t j = 0; j < s; ++j) {
    uint64_t c = count[j];
    while (m < more.size() && more[m] == j) ++c, ++m;
    if (waiting == 0 && c != 0) cluster = j;
    waiting += c;
    if (waiting != 0) --waiting;
    total += waiting;
  }
  // Past the end: the keys still waiting take the slots after it, in the
  // table's first slots.
  wrapped = waiting;
  total += waiting * (waiting == 0 ? 0 : waiting - 1) / 2;
  *displacement = total;
  count.release();
  more.release();
  tail.clear();
  if (wrapped == 0) return true;

  // The keys that wrap are the last in hash order, all with homes in the
  // last cluster.
  if (cluster < tail_from) {
    near_end.clear();
    bool memory = true;
    ok = keys.scan([&](const Entry *k, size_t n, size_t) {
      for (size_t i = 0; i < n; ++i)
        if (fmt::home_slot(k[i].hash, s) >= cluster && !near_end.push(k[i]))
          return memory = false;
      return true;
    });
    if (!memory) return out_of_memory();
    if (!ok) return cannot_read(errno);
  }
  if (!sort_range(near_end.data(), near_end.size())) return false;
  if (near_end.size() < wrapped) return cannot_read(EIO);
  const size_t last = static_cast<size_t>(wrapped);  // at most near_end's size
  if (!tail.grow_for(last)) return out_of_memory();
  memcpy(tail.extend(last), near_end.data() + (near_end.size() - last),
         last * sizeof(Entry));
  return true;
}

// Drops the key table, hashes the keys and checks the seed: a table in
// which finding a key probes more than 4 slots past its home on average
// (chance gives 1.5 at three quarters full) is laid out again under the
// next seed, up to 8 times, and the best kept. No input can foresee the
// seeds, so on any input this ends at the first attempt but by rare chance.
// False when memory runs out or the keys cannot be read back.
bool CdbWriter::Impl::lay_out() {
  if (laid_out) return true;
  if (refused != 0 || io_error != 0) return false;
  table.release();
  table_bits = 0;
  constexpr uint32_t kAttempts = 8;
  uint64_t bound = 4 * uint64_t{key_count()} + 64;
  uint64_t best;
  if (!use_seed(attempt_seed(0)) || !plan(&best)) return false;
  uint32_t best_attempt = 0, attempt = 0;
  while (best > bound && attempt + 1 < kAttempts) {
    uint64_t d;
    if (!use_seed(attempt_seed(++attempt)) || !plan(&d)) return false;
    if (d < best) {
      best = d;
      best_attempt = attempt;
    }
  }
  uint64_t d;
  if (best_attempt != attempt &&
      (!use_seed(attempt_seed(best_attempt)) || !plan(&d)))
    return false;
  laid_out = true;
  return true;
}

// Makes the table 2^bits places and puts every stored key in it.
bool CdbWriter::Impl::rebuild_table(unsigned bits) {
  // The last table is unmapped before the next is mapped.
  if (bits > kMaxTableBits || !table.reset(size_t{1} << bits))
    return out_of_memory();
  table_bits = bits;
  table_peak = std::max(table_peak, table.size() * sizeof(uint32_t));
  size_t mask = table.size() - 1;
  bool ok = keys.scan([&](const Entry *k, size_t n, size_t first) {
    for (size_t i = 0; i < n; ++i) {
      uint32_t hash = k[i].hash;
      size_t p = home(hash);
      while (table[p] != 0) p = (p + 1) & mask;
      table[p] = place_of(hash, first + i);
    }
    return true;
  });
  return ok || cannot_read(errno);
}

// Whether the key is stored: its owner in `*owner` (kNone when not, and in
// `*free_place` the empty place where it goes). False with errno set when
// a key could not be read back.
bool CdbWriter::Impl::find(uint32_t hash, const unsigned char *key,
                           size_t keylen, uint32_t *owner, size_t *free_place) {
  size_t mask = table.size() - 1;
  uint32_t index_bits = index_mask();
  uint32_t mark = place_of(hash, 0) & ~index_bits;
  for (size_t p = home(hash);; p = (p + 1) & mask) {
    uint32_t v = table[p];
    if (v == 0) {
      *free_place = p;
      *owner = kNone;
      return true;
    }
    if ((v & ~index_bits) != mark) continue;
    Entry e;
    if (!keys.get((v & index_bits) - 1, &e)) return false;
    if (e.hash != hash) continue;
    const unsigned char *rec;
    uint32_t len;
    if (!record(e.record, false, &rec, &len)) return false;
    if (layout::key_is(rec, len, e.key, key, keylen)) {
      *owner = e.record;
      return true;
    }
  }
}

// Makes the key `key` of the record `rec` of `len` bytes, or false when it
// falls outside the record.
bool CdbWriter::Impl::prepare(const unsigned char *rec, uint32_t len,
                              const NameKey &key, Pending *p) const {
  // pos < len < 2^32 - 64, so bit 31 is free unless the record is huge.
  if (key.entry_at > fmt::kKeyPosMask) return false;
  p->keyfield = layout::key_field(key.entry_at, key.with_protocol);
  p->keylen = layout::key_at(rec, len, p->keyfield, p->key);
  if (p->keylen == 0) return false;
  p->hash = fmt::key_hash(seed, p->key, p->keylen);
  return true;
}

// Room in the table for `more` keys, which stays at most 3/4 full, the keys
// hashed with the seed of adding.
bool CdbWriter::Impl::make_room(size_t more) {
  if ((!hashed || !same_seed(seed, add_seed)) && !use_seed(add_seed))
    return false;
  unsigned bits = table_bits == 0 ? 4 : table_bits;
  while (4 * (uint64_t{key_count()} + more) > 3 * (uint64_t{1} << bits)) ++bits;
  return bits == table_bits || rebuild_table(bits);
}

// The owner of the prepared key of record `index`: the record that has it
// already, or `index`, which it is then stored under.
uint32_t CdbWriter::Impl::store(uint32_t index, const Pending &p) {
  size_t free_place;
  uint32_t owner;
  if (!find(p.hash, p.key, p.keylen, &owner, &free_place)) return failed(errno);
  if (owner != kNone) return owner;
  size_t n = key_count();
  if (!keys.push(Entry{p.hash, index, p.keyfield})) return failed(errno);
  ++top[p.hash >> 24];
  table[free_place] = place_of(p.hash, n);
  if (laid_out) drop_layout();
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

// Writes the file held in memory; lay_out() must have run, so that the
// seed the blocks' checks take is the header's.
bool CdbWriter::Impl::emit(Sink &out) {
  unsigned char header[fmt::kHeaderSize];
  emit_header(header);
  BlockSink blocks(&out, seed);
  return blocks.put(header, sizeof header) && blocks.zeros_to(kRecordsArea) &&
         (area.size() == 0 ||
          blocks.put(area.data(), static_cast<size_t>(area.size()))) &&
         blocks.zeros_to(index_at()) && emit_index(blocks) &&
         blocks.zeros_to(slots_at()) && emit_slots(blocks) &&
         blocks.zeros_to(logical_end()) && blocks.flush();
}

// Completes the file streamed to, `fd`: the record area's last blocks, the
// index and the table after them, then the header's block. lay_out() must
// have run. False with errno set.
bool CdbWriter::Impl::emit_file(int fd) {
  if (!area.finish(seed)) return false;
  FdSink sink(fd);
  BlockSink blocks(&sink, seed, index_at());
  if (!emit_index(blocks) || !blocks.zeros_to(slots_at()) ||
      !emit_slots(blocks) || !blocks.zeros_to(logical_end()) ||
      !blocks.flush() || !sink.flush())
    return false;
  unsigned char block[fmt::kBlockSize] = {};
  emit_header(block);
  fmt::store_u32(block + fmt::kBlockPayload, fmt::block_check(seed, 0, block));
  return write_at(fd, 0, block, sizeof block);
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
// last slot wrap to slots 0 and on, so they come first, and the keys from
// slot 0 on start after them. That cannot push more keys past the end: the
// push would have to carry through one run of all the keys from slot
// `wrapped` on, and with fewer keys than slots that run leaves fewer than
// `wrapped` keys past the end.
bool CdbWriter::Impl::emit_slots(BlockSink &out) {
  const uint32_t s = static_cast<uint32_t>(lay_slots);
  const size_t n = key_count();
  // The keys that wrap: the last `wrapped` in hash order.
  const size_t tail_at = n - static_cast<size_t>(wrapped);
  // The slots go out a block's payload at a time.
  constexpr size_t kSlotsAtOnce = fmt::kBlockPayload / fmt::kSlotSize;
  unsigned char buf[kSlotsAtOnce * fmt::kSlotSize];
  size_t used = 0;
  auto room = [&] {
    if (used < sizeof buf) return true;
    used = 0;
    return out.put(buf, sizeof buf);
  };
  auto put_entry = [&](const Entry &e) {
    if (!room()) return false;
    unsigned char *slot = buf + used;
    fmt::store_u32(slot + fmt::kSlotHashAt, e.hash);
    fmt::store_u32(slot + fmt::kSlotRecordAt, offsets[e.record]);
    fmt::store_u32(slot + fmt::kSlotKeyAt, e.key);
    used += fmt::kSlotSize;
    return true;
  };
  // Empty slots up to slot `to`.
  uint64_t next = 0;
  auto empty_to = [&](uint64_t to) {
    for (; next < to; ++next) {
      if (!room()) return false;
      memset(buf + used, 0, fmt::kSlotSize);
      used += fmt::kSlotSize;
    }
    return true;
  };
  const Entry *wrap =
      ranges.size() == 1 ? sorted.data() + tail_at : tail.data();
  for (size_t i = 0; i < wrapped; ++i)
    if (!put_entry(wrap[i])) return false;
  next = wrapped;
  for (size_t r = 0; r < ranges.size(); ++r) {
    if (r != loaded && !load_range(r)) return false;
    const size_t first = ranges[r].first;
    const size_t count =
        std::min(ranges[r].count, tail_at - std::min(first, tail_at));
    for (size_t i = 0; i < count; ++i) {
      const Entry &e = sorted[i];
      uint64_t pos = std::max<uint64_t>(fmt::home_slot(e.hash, s), next);
      if (pos >= s) {  // cannot happen, see above
        errno = EIO;
        return false;
      }
      if (!empty_to(pos) || !put_entry(e)) return false;
      ++next;
    }
  }
  return empty_to(s) && (used == 0 || out.put(buf, used));
}

CdbWriter::CdbWriter() : impl_(new Impl) {}

CdbWriter::~CdbWriter() { delete impl_; }

bool CdbWriter::stream_to(const std::string &path) {
  Impl &m = *impl_;
  if (m.replacement != nullptr || m.offsets.size() != 0 || m.stopped()) {
    errno = EINVAL;
    return false;
  }
  auto out = std::make_unique<Replacement>();
  std::string error;
  if (!out->open(path, &error)) {
    m.stream_error = error;
    return false;
  }
  int scratch = out->scratch();
  if (scratch < 0 || !m.area.use_file(out->fd())) {
    int err = errno;
    if (scratch >= 0) close(scratch);
    out->fail(err, &m.stream_error);
    return false;
  }
  m.scratch = scratch;
  m.keys.use_file(scratch);
  m.replacement = std::move(out);
  m.out_path = path;
  return true;
}

uint32_t CdbWriter::add_record(std::string_view record) {
  Impl &m = *impl_;
  if (m.stopped()) return m.refuse(m.finished ? EINVAL : m.refused, false);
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
  if (!m.offsets.grow_for(1)) return m.refuse(ENOMEM);
  unsigned char head[fmt::kLengthSize];
  fmt::store_u32(head, static_cast<uint32_t>(record.size()));
  if (!m.area.append(nullptr, static_cast<size_t>(at - end)) ||
      !m.area.append(head, sizeof head) ||
      !m.area.append(record.data(), record.size()))
    return m.failed(errno);
  uint32_t index = static_cast<uint32_t>(m.offsets.size());
  *m.offsets.extend(1) = static_cast<uint32_t>(at);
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
    if (m.stopped() || index >= m.offsets.size() || !m.make_room(count)) {
      for (size_t i = done; i < n; ++i) owners[i] = kNone;
      m.refuse(EINVAL, false);
      return;
    }
    const unsigned char *rec;
    uint32_t len;
    if (!m.record(index, false, &rec, &len, &m.adding)) {
      for (size_t i = done; i < n; ++i) owners[i] = kNone;
      m.failed(errno);
      return;
    }
    for (size_t i = 0; i < count; ++i) {
      Impl::Pending &p = pending[i];
      p.valid = m.prepare(rec, len, keys[done + i], &p);
      if (p.valid) __builtin_prefetch(&m.table[m.home(p.hash)]);
    }
    for (size_t i = 0; i < count; ++i)
      owners[done + i] = pending[i].valid ? m.store(index, pending[i])
                                          : m.refuse(EINVAL, false);
    done += count;
  }
}

uint32_t CdbWriter::add_port_key(uint32_t index, bool with_protocol) {
  Impl &m = *impl_;
  if (m.stopped() || index >= m.offsets.size()) return m.refuse(EINVAL, false);
  const unsigned char *rec;
  uint32_t len;
  if (!m.record(index, false, &rec, &len, &m.adding)) return m.failed(errno);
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
  const size_t port =
      size_t{rec[layout::kPortAt]} << 8 | rec[layout::kPortAt + 1];
  PodArray<uint32_t> &owners = m.port_owner[table];
  if (owners.size() == 0) {
    if (!owners.resize(65536)) return m.refuse(ENOMEM);
    memset(owners.data(), 0xff, 65536 * sizeof(uint32_t));
  }
  uint32_t &owner = owners[port];
  if (owner == kNone) owner = add_key(index, fmt::kKeyPort, with_protocol);
  return owner;
}

void CdbWriter::set_source(const struct servent_source &source) {
  Impl &m = *impl_;
  m.source = source;
  if (!m.seed_fixed) m.add_seed = m.attempt_seed(0);
  m.set_seed(m.add_seed);
  m.drop_layout();
}

void CdbWriter::set_seed_for_testing(uint64_t k0, uint64_t k1) {
  Impl &m = *impl_;
  m.seed_fixed = true;
  m.fixed_seed = fmt::Seed{k0, k1};
  m.add_seed = m.own_seed;
  m.set_seed(m.add_seed);
  m.drop_layout();
}

void CdbWriter::set_range_for_testing(size_t keys) {
  impl_->range_for_testing = keys;
  impl_->drop_layout();
}

void CdbWriter::seed(uint64_t *k0, uint64_t *k1) const {
  impl_->lay_out();
  *k0 = impl_->seed.k0;
  *k1 = impl_->seed.k1;
}

uint32_t CdbWriter::records() const {
  return static_cast<uint32_t>(impl_->offsets.size());
}

size_t CdbWriter::keys() const { return impl_->key_count(); }

size_t CdbWriter::file_size() const {
  return static_cast<size_t>(impl_->total());
}

bool CdbWriter::write_file(const std::string &path, std::string *error) const {
  Impl &m = *impl_;
  auto fail = [&](const std::string &why) {
    if (error != nullptr) *error = path + ": " + why;
    return false;
  };
  if (m.finished || (m.replacement != nullptr && path != m.out_path))
    return fail(errno_text(EINVAL));
  if (!m.stream_error.empty()) {
    if (error != nullptr) *error = m.stream_error;
    return false;
  }
  if (m.replacement == nullptr) {
    if (m.refused == 0 && m.blocks() <= fmt::kMaxBlocks) m.lay_out();
    if (m.refused == EFBIG || m.blocks() > fmt::kMaxBlocks)
      return fail("database would not fit in 4 GiB");
    if (m.refused != 0) return fail(errno_text(m.refused));
    bool ok = replace_file(
        path,
        [&m](int fd) {
          FdSink sink(fd);
          return m.emit(sink) && sink.flush();
        },
        error);
    m.drop_layout();
    return ok;
  }

  // Streamed: complete the temporary and put it in place.
  m.finished = true;
  int scratch = m.scratch;
  m.scratch = -1;
  std::unique_ptr<Replacement> out = std::move(m.replacement);
  // Removes both files; `err` 0: the database would pass 4 GiB.
  auto give_up = [&](int err) {
    if (scratch >= 0) close(scratch);
    if (err != 0) return out->fail(err, error);
    out->fail(EFBIG, nullptr);
    return fail("database would not fit in 4 GiB");
  };
  if (m.io_error != 0) return give_up(m.io_error);
  if (m.refused == EFBIG || m.blocks() > fmt::kMaxBlocks) return give_up(0);
  if (m.refused != 0) return give_up(m.refused);
  if (!m.lay_out())
    return give_up(m.io_error != 0  ? m.io_error
                   : m.refused != 0 ? m.refused
                                    : ENOMEM);
  if (!m.emit_file(out->fd())) return give_up(errno);
  m.drop_layout();
  int closed = close(scratch);
  scratch = -1;
  if (closed != 0) return give_up(errno);
  return out->commit(error);
}

std::string CdbWriter::image() const {
  Impl &m = *impl_;
  std::string out;
  if (m.replacement != nullptr || m.finished || m.refused != 0 ||
      m.blocks() > fmt::kMaxBlocks || !m.lay_out())
    return out;
  out.reserve(static_cast<size_t>(m.total()));
  StringSink sink(&out);
  if (!m.emit(sink)) out.clear();
  m.drop_layout();
  return out;
}

}  // namespace servdb
