// servdb: what is wrong with a compiled database, in words. The checks are
// the reader's (_cdbr_check); this names what they found.

#include "verify.h"

#include <cstdint>

#include "escape.h"
#include "servdb_internal.h"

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
  switch (kind) {
    case kNone:
      return "";
    case kOld:
      return "old format; run servdb build";
    case kInvalid:
      return "not a valid servdb database";
    case kDamaged:
      break;
  }
  return "damaged: " + what;
}

DatabaseFault check_database(const unsigned char *image, size_t n) {
  DatabaseFault f;
  if (cdb::is_old_format_head(image, n)) {
    f.kind = DatabaseFault::kOld;
    return f;
  }
  uint32_t record = 0;
  const void *data = nullptr;
  size_t len = 0;
  switch (_cdbr_check(image, n, &record, &data, &len)) {
    case CDBR_WHOLE:
      return f;
    case CDBR_TABLES_DAMAGED:
      f.kind = DatabaseFault::kDamaged;
      f.what = "the header, record index or slot table fails its checksum";
      return f;
    case CDBR_RECORD_DAMAGED: {
      f.kind = DatabaseFault::kDamaged;
      std::string name = record_name(data, len);
      f.what = "record " + std::to_string(uint64_t{record} + 1) +
               (name.empty() ? "" : " (" + name + ")") +
               " fails its checksum";
      return f;
    }
    default:
      f.kind = DatabaseFault::kInvalid;
      return f;
  }
}

}  // namespace servdb
