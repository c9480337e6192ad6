// getservbyport_r: look a service entry up by port and optional protocol.

#include <string.h>

#include "cdbr.h"
#include "netdb.h"
#include "servdb_alias.h"
#include "servent.h"

namespace {

// Compiled form: one probe under the port key
//   [0][P][port, 2 bytes, network order][P protocol bytes]
// (P = 0 for any protocol; a name key starts with its length, never 0),
// then confirm that the record holds the port and the protocol. Record
// layout: [2 bytes port][P][P protocol bytes][0] then the name list.
struct servent *servent_getbyport_cdb(struct servent_data *sd,
                                      struct servent *sp, int port,
                                      const char *proto) {
  // s_port holds two bytes: no entry has a port outside them.
  if (port < 0 || port > 0xffff) return nullptr;
  size_t protolen = 0;
  if (proto != nullptr) {
    protolen = strlen(proto);
    if (protolen == 0 || protolen > 255) return nullptr;
  }
  // The two bytes as they lie in memory: the network order of s_port.
  uint16_t net = static_cast<uint16_t>(port);
  unsigned char buf[4 + 255];
  buf[0] = 0;
  buf[1] = static_cast<unsigned char>(protolen);
  memcpy(buf + 2, &net, 2);
  if (protolen != 0) memcpy(buf + 4, proto, protolen);

  const void *data_ptr;
  size_t datalen;
  if (_cdbr_find(sd->cdb, buf, 4 + protolen, &data_ptr, &datalen) != 0)
    return nullptr;
  // Port, protocol length, protocol, its 0, and one name entry at least.
  if (datalen < protolen + 4 + 3) return nullptr;
  const unsigned char *rec = static_cast<const unsigned char *>(data_ptr);
  if (memcmp(rec, &net, 2) != 0) return nullptr;
  if (proto != nullptr &&
      (rec[2] != protolen || memcmp(rec + 3, proto, protolen + 1) != 0))
    return nullptr;
  return _servent_parsedb(sd, sp, data_ptr, datalen);
}

inline bool same(const char *a, const char *b) {
  return a[0] == b[0] && strcmp(a, b) == 0;
}

// Text form: scan from the first line; the first entry with the port whose
// protocol matches wins.
struct servent *servent_getbyport_file(struct servent_data *sd,
                                       struct servent *sp, int port,
                                       const char *proto) {
  while (_servent_getline(sd) != -1) {
    if (_servent_parseline(sd, sp) == nullptr) continue;
    if (sp->s_port != port) continue;
    if (proto == nullptr || same(sp->s_proto, proto)) return sp;
  }
  return nullptr;
}

}  // namespace

// File-private (internal linkage) but keeps the module's underscored name.
static struct servent *_servent_getbyport(struct servent_data *sd,
                                          struct servent *sp, int port,
                                          const char *proto) {
  int flags = sd->flags;
  if ((flags & (SERVENT_CDB | SERVENT_PLAINFILE)) == 0) return nullptr;
  if (flags & SERVENT_CDB) return servent_getbyport_cdb(sd, sp, port, proto);
  return servent_getbyport_file(sd, sp, port, proto);
}

extern "C" struct servent *_getservbyport_r(int port, const char *proto,
                                            struct servent *sp,
                                            struct servent_data *sd) {
  _setservent_r((sd->flags & SERVENT_STAYOPEN) ? 1 : 0, sd);
  struct servent *result = _servent_getbyport(sd, sp, port, proto);
  if ((sd->flags & SERVENT_STAYOPEN) == 0) _servent_close(sd);
  return result;
}

extern "C" struct servent *getservbyport_r(int, const char *, struct servent *,
                                           struct servent_data *)
    SERVDB_ALIAS(_getservbyport_r);
