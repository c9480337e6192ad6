// servdb: what is wrong with a compiled database, in words. The checks are
// the reader's (_cdbr_check); this names what they found.

#include "verify.h"

#include <cstdint>

#include "escape.h"
#include "net/servdb_internal.h"

namespace servdb {

namespace {

// "name/protocol" of a record's bytes, escaped, or "" when they do not hold
// a readable name and protocol (damage may have struck them too).
std::string record_name(const void *data, size_t len) {
  record::View v(data, len);
  if (data == nullptr || len <= record::kProtoLenAt) return "";
  size_t pos = v.names_at();
  if (pos >= len || v.entry_len(pos) == 0 || !v.entry_fits(pos)) return "";
  std::string name(v.entry_name(pos), v.entry_len(pos));
  std::string proto(v.proto(), v.proto_len());
  return escape(name) + "/" + escape(proto);
}

}  // namespace

std::string DatabaseFault::message() const {
  switch (verdict) {
    case cdb::Verdict::kWhole:
    case cdb::Verdict::kAbsent:
    case cdb::Verdict::kUnreadable:
    case cdb::Verdict::kChanged:
      return "";
    case cdb::Verdict::kOld:
      return "old format; run servdb build";
    case cdb::Verdict::kInvalid:
      return "not a valid servdb database";
    case cdb::Verdict::kDamaged:
      break;
  }
  return "damaged: " + what;
}

namespace {

// What the damaged block holds, in words.
std::string block_content(const cdbr_damage &d) {
  switch (d.part) {
    case cdbr_damage::kHeader:
      return "the header";
    case cdbr_damage::kIndex:
      return "the record index";
    case cdbr_damage::kSlots:
      return "the slot table";
    case cdbr_damage::kRecords:
      break;
  }
  if (!d.has_record) return "records";
  std::string name = record_name(d.data, d.len);
  return "record " + std::to_string(uint64_t{d.record} + 1) +
         (name.empty() ? "" : ", " + name);
}

}  // namespace

DatabaseFault check_database(const unsigned char *image, size_t n) {
  DatabaseFault f;
  cdbr_damage d;
  f.verdict = _cdbr_check(image, n, &d);
  if (f.verdict == cdb::Verdict::kDamaged)
    f.what = "block " + std::to_string(d.block) + " (" + block_content(d) +
             ") fails its check";
  return f;
}

}  // namespace servdb
