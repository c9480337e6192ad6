// Encoding a service entry as a compiled record.

#include "record.h"

#include <string.h>

#include <cstdint>

namespace servdb {
namespace {

void put_u32(std::string *out, size_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(char((v >> (8 * i)) & 0xff));
}

}  // namespace

bool encode_record(const struct servent &se, std::string *record,
                   std::vector<RecordKey> *keys) {
  record->clear();
  keys->clear();
  uint16_t port = uint16_t(se.s_port);
  record->append(reinterpret_cast<const char *>(&port), 2);
  size_t plen = strlen(se.s_proto);
  bool long_form = plen > 255;
  size_t short_plen = long_form ? 0 : plen;
  record->push_back(char(short_plen));
  record->append(se.s_proto, short_plen);
  record->push_back('\0');
  auto add_name = [&](const char *s) {
    size_t n = strlen(s);
    if (n > 255) {
      long_form = true;
      return;
    }
    keys->push_back({record->size(), plen != 0 && n + plen <= 255});
    record->push_back(char(n));
    record->append(s, n);
    record->push_back('\0');
  };
  add_name(se.s_name);
  size_t count = 1;
  for (char **a = se.s_aliases; *a != nullptr; ++a, ++count) add_name(*a);
  if (long_form) {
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
  return !keys->empty();
}

}  // namespace servdb
