// getservbyname_r: look a service entry up by name and optional protocol.

#include <string.h>

#include "cdbr.h"
#include "net/servdb_alias.h"
#include "net/servent_form.h"
#include "net/servent_primitives.h"
#include "net/servent_record.h"
#include "netdb.h"

namespace record = servdb::record;

namespace {

// Compiled form: one probe under the (name, protocol) key, then confirm that
// the record really holds the protocol and the name (servent_record.h
// draws both). Bounds are checked by comparing remaining lengths, so no
// address past the record's end is ever formed.
struct servent *servent_getbyname_cdb(struct servent_data *sd,
                                      struct servent *sp, const char *name,
                                      const char *proto) {
  size_t namelen = strlen(name);
  if (namelen == 0 || namelen > record::kMaxLength) return nullptr;
  size_t protolen = 0;
  if (proto != nullptr) {
    protolen = strlen(proto);
    if (protolen == 0) return nullptr;
  }
  if (!record::name_key_fits(namelen, protolen)) return nullptr;

  // Room for any key; a name key takes at most 257 bytes of it, and nothing
  // is written before the limits above hold.
  unsigned char buf[record::kMaxKeySize];
  size_t keylen = record::put_name_key(buf, name, namelen, proto, protolen);

  const void *data_ptr;
  size_t datalen;
  if (_servent_database_find(sd, buf, keylen, &data_ptr, &datalen) != 0)
    return nullptr;
  if (datalen < namelen + protolen + record::kOverhead) return nullptr;
  record::View rec(data_ptr, datalen);
  if (proto != nullptr && !rec.proto_is(proto, protolen)) return nullptr;
  if (!rec.has_name(name, namelen)) return nullptr;
  return _servent_parsedb(sd, sp, data_ptr, datalen);
}

// strcmp(a, b) == 0, with most names told apart by their first byte
// without a call.
inline bool same(const char *a, const char *b) {
  return a[0] == b[0] && strcmp(a, b) == 0;
}

// Text form: scan from the first line; the first entry whose name or an
// alias equals `name` and whose protocol matches wins.
struct servent *servent_getbyname_file(struct servent_data *sd,
                                       struct servent *sp, const char *name,
                                       const char *proto) {
  while (_servent_getline(sd) != -1) {
    if (_servent_parseline(sd, sp) == nullptr) continue;
    bool named = same(name, sp->s_name);
    for (char **alias = sp->s_aliases; !named && *alias != nullptr; ++alias)
      named = same(name, *alias);
    if (!named) continue;
    if (proto == nullptr || same(sp->s_proto, proto)) return sp;
  }
  return nullptr;
}

}  // namespace

// File-private (internal linkage) but keeps the module's underscored name.
static struct servent *_servent_getbyname(struct servent_data *sd,
                                          struct servent *sp, const char *name,
                                          const char *proto) {
  int flags = sd->flags;
  if ((flags & (SERVENT_CDB | SERVENT_PLAINFILE)) == 0) return nullptr;
  if (flags & SERVENT_CDB) return servent_getbyname_cdb(sd, sp, name, proto);
  return servent_getbyname_file(sd, sp, name, proto);
}

SERVDB_ENTRY(getservbyname_r)
struct servent *_getservbyname_r(const char *name, const char *proto,
                                 struct servent *sp, struct servent_data *sd) {
  _setservent_r((sd->flags & SERVENT_STAYOPEN) ? 1 : 0, sd);
  struct servent *result = _servent_getbyname(sd, sp, name, proto);
  if ((sd->flags & SERVENT_STAYOPEN) == 0) _servent_close(sd);
  return result;
}
