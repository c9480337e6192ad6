// Fuzz target: the bytes of a compiled database file. The reader opens
// them, probes a handful of keys and enumerates every record; then the
// primitives and the lookup do the same. Each answer of the reader is
// compared with a plain decoding of the bytes made here, so that a record
// taken from anywhere but where the file puts it, or through a block whose
// check fails, is caught even where no sanitizer sees the read. Mutated
// bytes all but never keep their blocks' checks, so each input is tried
// twice: as it is, and with every block's check made to hold again, which
// takes it past them to the checks of each use.

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cdb_format.h"
#include "cdbr.h"
#include "fuzz_util.h"
#include "netdb.h"
#include "servent.h"
#include "servent_record.h"

namespace {

namespace fmt = servdb::cdb;
using servdb_fuzz::check;

// The file as the format describes it, read with 64-bit sums and bounds
// checked at every step, and every block's check known. A reader may give
// nothing read through a block whose check fails. What it must give is
// foretold only of a file whose every block holds, from records placed as
// the writer places them; otherwise it may refuse, and may give only what
// the bytes hold.
class Plain {
 public:
  explicit Plain(std::string_view f) : f_(f) {
    if (f.size() < 2 * fmt::kBlockSize || f.size() % fmt::kBlockSize != 0 ||
        f.size() > UINT32_MAX)
      return;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(f.data());
    seed_ = fmt::Seed{fmt::load_u64(b + fmt::kSeedAt),
                      fmt::load_u64(b + fmt::kSeedAt + 8)};
    for (uint64_t i = 0; i < f.size() / fmt::kBlockSize; ++i) {
      block_ok_.push_back(
          fmt::load_u32(b + i * fmt::kBlockSize + fmt::kBlockPayload) ==
          fmt::block_check(seed_, uint32_t(i), b + i * fmt::kBlockSize));
      all_ok_ = all_ok_ && block_ok_.back();
    }
    if (!block_ok_[0] || f.substr(0, 4) != std::string_view(fmt::kMagic, 4) ||
        u32(fmt::kVersionAt) != fmt::kVersion ||
        u32(fmt::kFileSizeAt) != f.size() ||
        u32(fmt::kBlockSizeAt) != fmt::kBlockSize)
      return;
    entries_ = u32(fmt::kRecordCountAt);
    slots_ = u32(fmt::kSlotCountAt);
    index_ = u32(fmt::kIndexAt);
    table_ = u32(fmt::kSlotsAt);
    records_ = u32(fmt::kRecordsAt);
    records_end_ = records_ + uint64_t{u32(fmt::kRecordsSizeAt)};
    // The parts where the layout puts them, to the end of the file.
    valid_ = records_ == fmt::kBlockPayload &&
             index_ == fmt::block_start_after(records_end_) &&
             table_ == fmt::block_start_after(index_ + entries_ *
                                                           fmt::kIndexEntrySize) &&
             fmt::block_start_after(table_ + slots_ * fmt::kSlotSize) ==
                 logical_size() &&
             !(entries_ != 0 && slots_ == 0);
  }

  // The bytes with every whole block's check made to hold, under the
  // header's seed.
  static std::string resealed(std::string_view f) {
    std::string g(f);
    if (g.size() < fmt::kSeedAt + 16) return g;
    unsigned char *b = reinterpret_cast<unsigned char *>(g.data());
    fmt::Seed seed{fmt::load_u64(b + fmt::kSeedAt),
                   fmt::load_u64(b + fmt::kSeedAt + 8)};
    for (uint64_t i = 0; (i + 1) * fmt::kBlockSize <= g.size(); ++i) {
      unsigned char *block = b + i * fmt::kBlockSize;
      fmt::store_u32(block + fmt::kBlockPayload,
                     fmt::block_check(seed, uint32_t(i), block));
    }
    return g;
  }

  bool valid() const { return valid_; }
  uint64_t entries() const { return entries_; }
  uint64_t slots() const { return slots_; }

  // A record as the bytes hold it: whether the checks of the blocks it is
  // read through hold (a reader may give it), and whether a reader must
  // give it: every block holds and it lies where the writer places records.
  struct Record {
    std::string bytes;
    bool checked, sure;
  };
  // The record whose length field is at logical offset `off`, if it lies
  // inside the record area.
  std::optional<Record> record_at(uint64_t off) const {
    if (off < records_ || off + fmt::kLengthSize > records_end_)
      return std::nullopt;
    uint64_t len = u32(off);
    if (off + fmt::kLengthSize + len > records_end_) return std::nullopt;
    uint64_t in_block = off % fmt::kBlockPayload;
    bool placed =
        in_block == 0 || in_block + fmt::kLengthSize + len <= fmt::kBlockPayload;
    bool checked = blocks_ok(off, fmt::kLengthSize + len);
    return Record{bytes(off + fmt::kLengthSize, len), checked,
                  checked && placed && all_ok_};
  }

  // Record `i`, and whether its index entry's block holds.
  std::optional<Record> get(uint64_t i) const {
    if (i >= entries_) return std::nullopt;
    uint64_t at = index_ + i * fmt::kIndexEntrySize;
    std::optional<Record> r = record_at(u32(at));
    if (r && !blocks_ok(at, fmt::kIndexEntrySize)) r->checked = r->sure = false;
    return r;
  }

  // Slot `i`: its hash, record offset and key field.
  uint32_t slot(uint64_t i, size_t field) const {
    return u32(table_ + i * fmt::kSlotSize + field);
  }
  bool slot_ok(uint64_t i) const {
    return blocks_ok(table_ + i * fmt::kSlotSize, fmt::kSlotSize);
  }

  // The key that key field `k` names in `rec`, if it lies inside it.
  // Position 0 is the record's port: [0][protolen][2 port bytes][proto].
  static std::optional<std::string> key_of(std::string_view rec, uint32_t k) {
    uint64_t pos = k & fmt::kKeyPosMask;
    bool port = pos == fmt::kKeyPort;
    if (port ? rec.size() < 2 : pos >= rec.size()) return std::nullopt;
    size_t namelen = port ? 2 : byte(rec, pos);
    if (!port && pos + 1 + namelen > rec.size()) return std::nullopt;
    size_t protolen = 0;
    if (k & fmt::kKeyWithProto) {
      if (rec.size() < servdb::record::kProtoAt) return std::nullopt;
      protolen = byte(rec, servdb::record::kProtoLenAt);
      if (servdb::record::kProtoAt + protolen > rec.size()) return std::nullopt;
    }
    std::string key = {char(port ? 0 : namelen), char(protolen)};
    key.append(rec.substr(port ? 0 : pos + 1, namelen));
    if (protolen != 0) key.append(rec.substr(servdb::record::kProtoAt, protolen));
    return key;
  }

  // What a probe for `key` may give. `first`: the record it must give when
  // `sure` (a reader may stop at the first empty slot, `before_empty` says
  // whether it comes before); when not sure, nothing is foretold, and a
  // record given must be one of `allowed`: a record whose key is `key`,
  // read through blocks that hold.
  struct Answer {
    std::optional<std::string> first;
    bool before_empty = false;
    bool sure = true;
    std::vector<std::string> allowed;
  };
  Answer find(std::string_view key) const {
    Answer a;
    a.sure = all_ok_;
    if (!valid_ || slots_ == 0 || key.size() < servdb::record::kKeyHeadSize) return a;
    uint32_t hash = fmt::key_hash(
        seed_, reinterpret_cast<const unsigned char *>(key.data()), key.size());
    uint64_t s = fmt::home_slot(hash, uint32_t(slots_));
    bool empty_seen = false;
    for (uint64_t n = 0; n < slots_; ++n, s = (s + 1) % slots_) {
      if (!slot_ok(s)) {
        a.sure = false;
        continue;
      }
      uint32_t off = slot(s, fmt::kSlotRecordAt);
      if (off == 0) empty_seen = true;
      if (slot(s, fmt::kSlotHashAt) != hash) continue;
      std::optional<Record> rec = record_at(off);
      if (!rec || !rec->checked ||
          key_of(rec->bytes, slot(s, fmt::kSlotKeyAt)) != key)
        continue;
      a.allowed.push_back(rec->bytes);
      if (!rec->sure) a.sure = false;
      if (a.sure && !a.first) {
        a.first = rec->bytes;
        a.before_empty = !empty_seen;
      }
    }
    return a;
  }

 private:
  static unsigned char byte(std::string_view s, uint64_t i) {
    return static_cast<unsigned char>(s[i]);
  }
  uint64_t logical_size() const {
    return f_.size() / fmt::kBlockSize * fmt::kBlockPayload;
  }
  static uint64_t file_at(uint64_t at) {
    return at / fmt::kBlockPayload * fmt::kBlockSize + at % fmt::kBlockPayload;
  }
  // The `n` logical bytes at `at`, which lie inside the file.
  std::string bytes(uint64_t at, uint64_t n) const {
    std::string out;
    while (n != 0) {
      uint64_t k = std::min(n, fmt::kBlockPayload - at % fmt::kBlockPayload);
      out.append(f_.substr(file_at(at), k));
      at += k;
      n -= k;
    }
    return out;
  }
  uint32_t u32(uint64_t at) const {
    std::string b = bytes(at, 4);
    return fmt::load_u32(reinterpret_cast<const unsigned char *>(b.data()));
  }
  // Whether the checks hold of every block the `n` logical bytes at `at`
  // lie in.
  bool blocks_ok(uint64_t at, uint64_t n) const {
    for (uint64_t i = at / fmt::kBlockPayload;
         i <= (at + n - 1) / fmt::kBlockPayload; ++i)
      if (!block_ok_[i]) return false;
    return true;
  }

  std::string_view f_;
  bool valid_ = false;
  fmt::Seed seed_ = {};
  std::vector<bool> block_ok_;
  bool all_ok_ = true;
  uint64_t entries_ = 0, slots_ = 0, index_ = 0, table_ = 0, records_ = 0,
           records_end_ = 0;
};

std::string_view view(const void *p, size_t n) {
  return std::string_view(static_cast<const char *>(p), n);
}

// Keys worth probing: the keys of the first slots and of the first
// records' names, and two that are in no sample.
std::vector<std::string> probe_keys(const Plain &plain) {
  std::vector<std::string> keys = {std::string("\x04\x03httptcp", 9),
                                   std::string("\x03\x00ssh", 5)};
  for (uint64_t s = 0; s < plain.slots() && keys.size() < 12; ++s) {
    if (!plain.valid()) break;
    if (std::optional<Plain::Record> rec =
            plain.record_at(plain.slot(s, fmt::kSlotRecordAt)))
      if (auto key = Plain::key_of(rec->bytes, plain.slot(s, fmt::kSlotKeyAt)))
        keys.push_back(*key);
  }
  for (uint64_t i = 0; i < plain.entries() && keys.size() < 24; ++i)
    if (std::optional<Plain::Record> r = plain.get(i)) {
      const std::string &rec = r->bytes;
      for (uint32_t k : {fmt::kKeyPort, fmt::kKeyPort | fmt::kKeyWithProto})
        if (auto key = Plain::key_of(rec, k)) keys.push_back(*key);
      for (uint32_t k : {4u, 4u | fmt::kKeyWithProto})
        if (rec.size() > 2)
          if (auto key = Plain::key_of(
                  rec, k + static_cast<unsigned char>(rec[2])))
            keys.push_back(*key);
    }
  return keys;
}

}  // namespace

namespace {

void run(std::string_view bytes) {
  static servdb_fuzz::MemFile file("services.cdb");
  file.set(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  Plain plain(bytes);

  struct cdbr *db = _cdbr_open(file.path());
  check((db != nullptr) == plain.valid(), "open disagrees with the header");
  if (db == nullptr) return;
  check(_cdbr_entries(db) == plain.entries(), "record count differs");

  for (const std::string &key : probe_keys(plain)) {
    const void *p;
    size_t n;
    Plain::Answer want = plain.find(key);
    if (_cdbr_find(db, key.data(), key.size(), &p, &n) == 0)
      check(want.sure ? want.first && view(p, n) == *want.first
                      : std::find(want.allowed.begin(), want.allowed.end(),
                                  view(p, n)) != want.allowed.end(),
            "probe gave a wrong record");
    else
      check(!want.sure || !want.first || !want.before_empty,
            "probe missed a record");
  }
  for (uint64_t i = 0; i <= plain.entries(); ++i) {
    const void *p;
    size_t n;
    std::optional<Plain::Record> want = plain.get(i);
    if (_cdbr_get(db, uint32_t(i), &p, &n) == 0)
      check(want && want->checked && view(p, n) == want->bytes,
            "record by number differs");
    else
      check(!want || !want->sure, "record by number missing");
  }
  _cdbr_close(db);

  // Through the primitives and the lookup: every hit has the name and the
  // protocol asked for.
  struct servent_data sd = {};
  check(_servent_open(&sd, file.path()) == 0, "primitives refused the file");
  check(sd.flags & SERVENT_CDB, "database not opened as one");
  std::vector<servdb_fuzz::Entry> entries =
      servdb_fuzz::enumerate(&sd, plain.entries() + 1);
  check(entries.size() <= plain.entries(), "more entries than records");
  std::set<std::pair<std::string, std::string>> asked;
  for (const servdb_fuzz::Entry &e : entries) {
    for (const std::string &name : e.names) {
      if (asked.size() >= 24) break;
      if (!asked.insert({name, e.proto}).second) continue;
      for (const std::string *proto :
           {&e.proto, (const std::string *)nullptr}) {
        struct servent se;
        struct servent *r = _getservbyname_r(
            name.c_str(), proto ? proto->c_str() : nullptr, &se, &sd);
        if (r == nullptr) continue;
        servdb_fuzz::Entry got = servdb_fuzz::copy_entry(r);
        check(servdb_fuzz::has_name(got, name), "hit lacks the name");
        check(!proto || got.proto == *proto, "hit has another protocol");
      }
    }
  }
  // By port: a hit has the port, and the protocol when one was asked.
  std::set<std::pair<int, std::string>> ports;
  for (const servdb_fuzz::Entry &e : entries) {
    if (ports.size() >= 24) break;
    if (!ports.insert({e.port, e.proto}).second) continue;
    for (const std::string *proto : {&e.proto, (const std::string *)nullptr}) {
      struct servent se;
      struct servent *r =
          _getservbyport_r(e.port, proto ? proto->c_str() : nullptr, &se, &sd);
      if (r == nullptr) continue;
      check(r->s_port == e.port, "port hit has another port");
      check(!proto || *proto == r->s_proto, "port hit has another protocol");
    }
  }
  _endservent_r(&sd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes = view(data, size);
  run(bytes);
  std::string sealed = Plain::resealed(bytes);
  if (sealed != bytes) run(sealed);
  return 0;
}
