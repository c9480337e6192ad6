// Fuzz target: the bytes of a compiled database file. The reader opens
// them, probes a handful of keys and enumerates every record; then the
// primitives and the lookup do the same. Each answer of the reader is
// compared with a plain decoding of the bytes made here, so that a record
// taken from anywhere but where the file puts it is caught even where no
// sanitizer sees the read (the mapping is not watched by any).

#include <string.h>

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
// checked at every step.
class Plain {
 public:
  explicit Plain(std::string_view f) : f_(f) {
    if (f.size() < fmt::kHeaderSize ||
        f.substr(0, 4) != std::string_view(fmt::kMagic, 4) ||
        u32(fmt::kVersionAt) != fmt::kVersion ||
        u32(fmt::kFileSizeAt) != f.size())
      return;
    for (size_t i = 0; i < fmt::kReservedSize; ++i)
      if (f[fmt::kReservedAt + i] != 0) return;
    entries_ = u32(fmt::kRecordCountAt);
    slots_ = u32(fmt::kSlotCountAt);
    index_ = u32(fmt::kIndexAt);
    table_ = u32(fmt::kSlotsAt);
    records_ = u32(fmt::kRecordsAt);
    records_end_ = records_ + uint64_t{u32(fmt::kRecordsSizeAt)};
    const unsigned char *b = reinterpret_cast<const unsigned char *>(f.data());
    seed_ = fmt::Seed{fmt::load_u64(b + fmt::kSeedAt),
                      fmt::load_u64(b + fmt::kSeedAt + 8)};
    auto fits = [&](uint64_t off, uint64_t len) {
      return off >= fmt::kHeaderSize && off + len <= f.size();
    };
    valid_ = fits(records_, records_end_ - records_) &&
             fits(index_, entries_ * fmt::kIndexEntrySize) &&
             fits(table_, slots_ * fmt::kSlotSize) &&
             !(entries_ != 0 && slots_ == 0);
  }

  bool valid() const { return valid_; }
  uint64_t entries() const { return entries_; }
  uint64_t slots() const { return slots_; }

  std::optional<std::string_view> record_at(uint64_t off) const {
    if (off < records_ || off + fmt::kLengthSize > records_end_)
      return std::nullopt;
    uint64_t len = u32(off);
    if (off + fmt::kLengthSize + len > records_end_) return std::nullopt;
    return f_.substr(off + fmt::kLengthSize, len);
  }

  std::optional<std::string_view> get(uint64_t i) const {
    if (i >= entries_) return std::nullopt;
    return record_at(u32(index_ + i * fmt::kIndexEntrySize));
  }

  // Slot `i`: its hash, record offset and key field.
  uint32_t slot(uint64_t i, size_t field) const {
    return u32(table_ + i * fmt::kSlotSize + field);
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

  // The records that may answer `key`, in probe order: `first` is the one
  // a probe must give, `before_empty` says whether it comes before the
  // first empty slot (a reader may stop there).
  struct Answer {
    std::optional<std::string_view> first;
    bool before_empty = false;
  };
  Answer find(std::string_view key) const {
    Answer a;
    if (!valid_ || slots_ == 0 || key.size() < servdb::record::kKeyHeadSize) return a;
    uint32_t hash = fmt::key_hash(
        seed_, reinterpret_cast<const unsigned char *>(key.data()), key.size());
    uint64_t s = fmt::home_slot(hash, uint32_t(slots_));
    bool empty_seen = false;
    for (uint64_t n = 0; n < slots_; ++n, s = (s + 1) % slots_) {
      uint32_t off = slot(s, fmt::kSlotRecordAt);
      if (off == 0) empty_seen = true;
      if (slot(s, fmt::kSlotHashAt) != hash) continue;
      std::optional<std::string_view> rec = record_at(off);
      if (!rec) continue;
      if (key_of(*rec, slot(s, fmt::kSlotKeyAt)) != key) continue;
      a.first = rec;
      a.before_empty = !empty_seen;
      break;
    }
    return a;
  }

 private:
  static unsigned char byte(std::string_view s, uint64_t i) {
    return static_cast<unsigned char>(s[i]);
  }
  uint32_t u32(uint64_t at) const {
    return fmt::load_u32(reinterpret_cast<const unsigned char *>(f_.data()) +
                         at);
  }

  std::string_view f_;
  bool valid_ = false;
  fmt::Seed seed_ = {};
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
    if (std::optional<std::string_view> rec =
            plain.record_at(plain.slot(s, fmt::kSlotRecordAt)))
      if (auto key = Plain::key_of(*rec, plain.slot(s, fmt::kSlotKeyAt)))
        keys.push_back(*key);
  }
  for (uint64_t i = 0; i < plain.entries() && keys.size() < 24; ++i)
    if (std::optional<std::string_view> rec = plain.get(i)) {
      for (uint32_t k : {fmt::kKeyPort, fmt::kKeyPort | fmt::kKeyWithProto})
        if (auto key = Plain::key_of(*rec, k)) keys.push_back(*key);
      for (uint32_t k : {4u, 4u | fmt::kKeyWithProto})
        if (rec->size() > 2)
          if (auto key = Plain::key_of(
                  *rec, k + static_cast<unsigned char>((*rec)[2])))
            keys.push_back(*key);
    }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static servdb_fuzz::MemFile file("services.cdb");
  file.set(data, size);
  std::string_view bytes = view(data, size);
  Plain plain(bytes);

  struct cdbr *db = _cdbr_open(file.path());
  check((db != nullptr) == plain.valid(), "open disagrees with the header");
  if (db == nullptr) return 0;
  check(_cdbr_entries(db) == plain.entries(), "record count differs");

  for (const std::string &key : probe_keys(plain)) {
    const void *p;
    size_t n;
    Plain::Answer want = plain.find(key);
    if (_cdbr_find(db, key.data(), key.size(), &p, &n) == 0)
      check(want.first && view(p, n) == *want.first,
            "probe gave a wrong record");
    else
      check(!want.first || !want.before_empty, "probe missed a record");
  }
  for (uint64_t i = 0; i <= plain.entries(); ++i) {
    const void *p;
    size_t n;
    std::optional<std::string_view> want = plain.get(i);
    if (_cdbr_get(db, uint32_t(i), &p, &n) == 0)
      check(want && view(p, n) == *want, "record by number differs");
    else
      check(!want, "record by number missing");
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
  return 0;
}
