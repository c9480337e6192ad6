// getservbyname_r: look a service entry up by name and optional protocol.

#include <string.h>

#include "cdbr.h"
#include "netdb.h"
#include "servdb_alias.h"
#include "servent.h"

namespace {

// Compiled form: one probe under the (name, protocol) key, then confirm that
// the record really holds the protocol and the name. Record layout:
//   [2 bytes, not read here][P][P protocol bytes][0]
//   then name entries to the end: [L][L name bytes][0], L in 1..255.
// Bounds are checked by comparing remaining lengths, so no address past the
// record's end is ever formed.
struct servent *servent_getbyname_cdb(struct servent_data *sd,
                                      struct servent *sp, const char *name,
                                      const char *proto) {
  size_t namelen = strlen(name);
  if (namelen == 0 || namelen > 255) return nullptr;
  size_t protolen = 0;
  if (proto != nullptr) {
    protolen = strlen(proto);
    if (protolen == 0 || protolen > 255) return nullptr;
  }
  if (namelen + protolen > 255) return nullptr;

  // Nothing is written to buf before the limits above hold: a key is at
  // most 257 bytes.
  unsigned char buf[512];
  buf[0] = static_cast<unsigned char>(namelen);
  buf[1] = static_cast<unsigned char>(protolen);
  memcpy(buf + 2, name, namelen);
  if (protolen != 0) memcpy(buf + 2 + namelen, proto, protolen);

  const void *data_ptr;
  size_t datalen;
  if (_cdbr_find(sd->cdb, buf, 2 + namelen + protolen, &data_ptr, &datalen) !=
      0)
    return nullptr;
  if (datalen < namelen + protolen + 6) return nullptr;

  const unsigned char *rec = static_cast<const unsigned char *>(data_ptr);
  if (proto != nullptr &&
      (rec[2] != protolen || memcmp(rec + 3, proto, protolen + 1) != 0))
    return nullptr;

  // Offset of the first name entry; the list runs from there to datalen.
  size_t pos = 3 + size_t{rec[2]} + 1;
  if (pos > datalen) return nullptr;
  while (pos != datalen) {
    size_t len = rec[pos];
    if (len == 0) return nullptr;
    if (datalen - pos < len + 2) return nullptr;
    if (len == namelen && memcmp(rec + pos + 1, name, namelen + 1) == 0)
      return _servent_parsedb(sd, sp, data_ptr, datalen);
    pos += len + 2;
  }
  return nullptr;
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

extern "C" struct servent *_getservbyname_r(const char *name, const char *proto,
                                            struct servent *sp,
                                            struct servent_data *sd) {
  _setservent_r((sd->flags & SERVENT_STAYOPEN) ? 1 : 0, sd);
  struct servent *result = _servent_getbyname(sd, sp, name, proto);
  if ((sd->flags & SERVENT_STAYOPEN) == 0) _servent_close(sd);
  return result;
}

extern "C" struct servent *getservbyname_r(const char *, const char *,
                                           struct servent *,
                                           struct servent_data *)
    SERVDB_ALIAS(_getservbyname_r);
