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
      return "";
    case cdb::Verdict::kOld:
      return "old format; run servdb build";
    case cdb::Verdict::kInvalid:
      return "not a valid servdb database";
    case cdb::Verdict::kTablesDamaged:
    case cdb::Verdict::kRecordDamaged:
      break;
  }
  return "damaged: " + what;
}

DatabaseFault check_database(const unsigned char *image, size_t n) {
  DatabaseFault f;
  uint32_t record = 0;
  const void *data = nullptr;
  size_t len = 0;
  f.verdict = _cdbr_check(image, n, &record, &data, &len);
  if (f.verdict == cdb::Verdict::kTablesDamaged) {
    f.what = "the header, record index or slot table fails its checksum";
  } else if (f.verdict == cdb::Verdict::kRecordDamaged) {
    std::string name = record_name(data, len);
    f.what = "record " + std::to_string(uint64_t{record} + 1) +
             (name.empty() ? "" : " (" + name + ")") + " fails its checksum";
  }
  return f;
}

}  // namespace servdb
