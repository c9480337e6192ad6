// Encoding a service entry as a compiled record (servent_record.h).

#include "record.h"

#include <string.h>

#include <cstdint>

#include "net/servdb_internal.h"

namespace servdb {
namespace {

namespace layout = servdb::record;

// Low byte first, whatever the host's byte order: 300 goes out as 2c 01 00 00. Bits above the low
// 32 are dropped.
void put_u32(std::string *out, size_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(char((v >> (8 * i)) & 0xff));
}

// The long form after the short part: every name and the protocol, whatever
// their lengths.
void put_long_form(const struct servent &se, size_t plen, size_t count,
                   std::string *record) {
  record->push_back('\0');
  put_u32(record, plen);
  record->append(se.s_proto, plen + 1);
  put_u32(record, count);
  auto add_long = [&](const char *s) {
    size_t n = strlen(s);
    put_u32(record, n);
    record->append(s, n + 1);
  };
  add_long(se.s_name);
  for (char **a = se.s_aliases; *a != nullptr; ++a) add_long(*a);
}

}  // namespace

bool encode_record(const struct servent &se, std::string *record,
                   std::vector<NameKey> *keys) {
  record->clear();
  keys->clear();
  uint16_t port = uint16_t(se.s_port);
  record->append(reinterpret_cast<const char *>(&port), layout::kPortSize);
  size_t plen = strlen(se.s_proto);
  bool long_form = plen > layout::kMaxLength;
  // A protocol over kMaxLength is left empty in the short part; only the long form carries it.
  size_t short_plen = long_form ? 0 : plen;
  record->push_back(char(short_plen));
  record->append(se.s_proto, short_plen);
  record->push_back('\0');
  auto add_name = [&](const char *s) {
    size_t n = strlen(s);
    // Too long a name gets neither short bytes nor a key, but makes the long form repeat the whole
    // entry.
    if (n > layout::kMaxLength) {
      long_form = true;
      return;
    }
    // Taken before the length byte is appended, so the key's offset points at that byte.
    keys->push_back({record->size(), false});
    if (plen != 0 && layout::name_key_fits(n, plen))
      keys->push_back({record->size(), true});
    record->push_back(char(n));
    record->append(s, n);
    record->push_back('\0');
  };
  add_name(se.s_name);
  // Skipped names count too, matching what put_long_form writes: a name and two aliases give 3.
  size_t count = 1;
  for (char **a = se.s_aliases; *a != nullptr; ++a, ++count) add_name(*a);
  // Comes last because even the final alias can set long_form; appending leaves the offsets in
  // `keys` valid.
  if (long_form) put_long_form(se, plen, count, record);
  return !keys->empty();
}

}  // namespace servdb
