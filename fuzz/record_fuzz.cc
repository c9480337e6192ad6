// Fuzz target: one compiled-database record, as a probe delivers it. The
// real lookup and the real _servent_parsedb run against a stand-in reader
// whose every probe answers with the record, held in an allocation of
// exactly its size so that any read past it is caught.
//
// Input: [flags][namelen][protolen][name][proto][record...]. Flags bit 0
// asks for the protocol; lengths beyond the input are cut to it. Name and
// protocol end at their first NUL, as C strings do.

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cdbr.h"
#include "cdbr_image.h"
#include "fuzz_util.h"
#include "netdb.h"
#include "servent.h"
#include "servent_primitives.h"

namespace {

using servdb_fuzz::check;

struct Probe {
  const uint8_t *record = nullptr;
  size_t size = 0;
  int calls = 0;
  std::string key;
};
Probe probe;

// Whether the lookup's confirmation accepts `rec` for (name, proto): the
// protocol, then the name list up to the first malformed entry.
bool confirms(std::string_view rec, const std::string &name,
              const std::string *proto) {
  size_t protolen = proto ? proto->size() : 0;
  if (rec.size() < name.size() + protolen + 6) return false;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(rec[i]); };
  if (proto != nullptr &&
      (byte(2) != protolen || rec.substr(3, protolen) != *proto ||
       byte(3 + protolen) != 0))
    return false;
  size_t pos = 4 + size_t{byte(2)};
  if (pos > rec.size()) return false;
  while (pos < rec.size()) {
    size_t len = byte(pos);
    if (len == 0 || rec.size() - pos < len + 2) return false;
    if (rec.substr(pos + 1, len) == name && byte(pos + 1 + len) == 0)
      return true;
    pos += len + 2;
  }
  return false;
}

// Each string of `se` must lie, NUL included, in the state's record copy.
void check_in_copy(const struct servent *se, const struct servent_data *sd,
                   size_t len) {
  const char *lo = reinterpret_cast<const char *>(sd->cdb_buf);
  const char *hi = lo + len;
  auto inside = [&](const char *s) {
    check(s >= lo && s < hi && memchr(s, 0, size_t(hi - s)) != nullptr,
          "entry string outside the record copy");
  };
  inside(se->s_name);
  inside(se->s_proto);
  for (char **a = se->s_aliases; *a != nullptr; ++a) inside(*a);
}

}  // namespace

// The reader as the lookup and the primitives see it.
extern "C" int _cdbr_find(struct cdbr *, const void *key, size_t keylen,
                          const void **data, size_t *datalen) {
  ++probe.calls;
  probe.key.assign(static_cast<const char *>(key), keylen);
  *data = probe.record;
  *datalen = probe.size;
  return 0;
}
extern "C" struct cdbr *_cdbr_open_keyed(const char *, struct cdbr_key_test) {
  return nullptr;
}
extern "C" void _cdbr_close(struct cdbr *) {}
extern "C" struct cdbr *_cdbr_open_image(const void *, size_t,
                                         struct cdbr_key_test) {
  return nullptr;
}
extern "C" struct cdbr *_cdbr_open_fd(const char *, int, const struct stat *,
                                      struct cdbr_key_test) {
  return nullptr;
}
extern "C" servdb::cdb::Verdict _cdbr_fault(const struct cdbr *, int *) {
  return servdb::cdb::Verdict::kWhole;
}
extern "C" void _cdbr_release(struct cdbr *) {}
extern "C" void _cdbr_new_call(void) {}
extern "C" uint32_t _cdbr_entries(const struct cdbr *) { return 0; }
extern "C" int _cdbr_get(const struct cdbr *, uint32_t, const void **,
                         size_t *) {
  return -1;
}
extern "C" const unsigned char *_cdbr_header(const struct cdbr *) {
  return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  bool with_proto = data[0] & 1;
  size_t at = 3;
  size_t namelen = std::min<size_t>(data[1], size - at);
  std::string name(reinterpret_cast<const char *>(data + at), namelen);
  at += namelen;
  size_t protolen = std::min<size_t>(data[2], size - at);
  std::string proto(reinterpret_cast<const char *>(data + at), protolen);
  at += protolen;
  name.resize(strlen(name.c_str()));
  proto.resize(strlen(proto.c_str()));
  const std::string *want_proto = with_proto ? &proto : nullptr;

  size_t len = size - at;
  std::unique_ptr<uint8_t[]> record(new uint8_t[len]);
  memcpy(record.get(), data + at, len);
  std::string_view rec(reinterpret_cast<const char *>(record.get()), len);
  probe = Probe{record.get(), len, 0, {}};

  // The primitives alone: whatever they accept lies in their copy.
  struct servent_data alone = {};
  struct servent whole;
  struct servent *parsed = _servent_parsedb(&alone, &whole, record.get(), len);
  servdb_fuzz::Entry parsed_entry;
  if (parsed != nullptr) {
    check(parsed == &whole, "parsedb returned another record");
    check_in_copy(parsed, &alone, len);
    parsed_entry = servdb_fuzz::copy_entry(parsed);
  }

  // The lookup, on a state whose compiled form is open.
  struct servent_data sd = {};
  sd.cdb = reinterpret_cast<struct cdbr *>(&probe);
  sd.flags = SERVENT_CDB | SERVENT_STAYOPEN;
  struct servent se;
  struct servent *r = _getservbyname_r(
      name.c_str(), with_proto ? proto.c_str() : nullptr, &se, &sd);

  bool keyable =
      !name.empty() && name.size() <= 255 &&
      (!with_proto || (!proto.empty() && name.size() + proto.size() <= 255));
  check(probe.calls == (keyable ? 1 : 0), "not exactly one probe");
  if (keyable) {
    std::string key = {char(name.size()), char(with_proto ? proto.size() : 0)};
    key += name;
    if (with_proto) key += proto;
    check(probe.key == key, "probe key differs from the key layout");
  }
  bool accepted = keyable && confirms(rec, name, want_proto);
  check((r != nullptr) == (accepted && parsed != nullptr),
        "lookup result differs from confirmation and parsedb");
  if (r != nullptr) {
    check(r == &se, "lookup returned another record");
    check_in_copy(r, &sd, len);
    servdb_fuzz::Entry e = servdb_fuzz::copy_entry(r);
    check(e == parsed_entry, "lookup entry differs from parsedb's");
    check(servdb_fuzz::has_name(e, name), "lookup entry lacks the name");
    check(!with_proto || e.proto == proto, "lookup entry has another protocol");
  }
  _endservent_r(&sd);
  _endservent_r(&alone);
  return 0;
}
