// getservbyport_r: look a service entry up by port and optional protocol.

#include <string.h>

#include "cdbr.h"
#include "net/servdb_alias.h"
#include "net/servent_form.h"
#include "net/servent_primitives.h"
#include "net/servent_record.h"
#include "netdb.h"

namespace record = servdb::record;

namespace {

// Compiled form: one probe under the port key (servent_record.h), then
// confirm that the record holds the port and the protocol.
struct servent *servent_getbyport_cdb(struct servent_data *sd,
                                      struct servent *sp, int port,
                                      const char *proto) {
  // s_port holds two bytes: no entry has a port outside them.
  if (port < 0 || port > 0xffff) return nullptr;
  size_t protolen = 0;
  if (proto != nullptr) {
    protolen = strlen(proto);
    if (protolen == 0 || protolen > record::kMaxLength) return nullptr;
  }
  // The two bytes as they lie in memory: the network order of s_port.
  uint16_t net = static_cast<uint16_t>(port);
  unsigned char buf[record::kMaxKeySize];
  size_t keylen = record::put_port_key(buf, net, proto, protolen);

  const void *data_ptr;
  size_t datalen;
  if (_servent_database_find(sd, buf, keylen, &data_ptr, &datalen) != 0)
    return nullptr;
  // The record of a one-byte name at least.
  if (datalen < protolen + 1 + record::kOverhead) return nullptr;
  record::View rec(data_ptr, datalen);
  if (rec.port() != net) return nullptr;
  if (proto != nullptr && !rec.proto_is(proto, protolen)) return nullptr;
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

SERVDB_ENTRY(getservbyport_r)
struct servent *_getservbyport_r(int port, const char *proto,
                                 struct servent *sp, struct servent_data *sd) {
  _setservent_r((sd->flags & SERVENT_STAYOPEN) ? 1 : 0, sd);
  struct servent *result = _servent_getbyport(sd, sp, port, proto);
  if ((sd->flags & SERVENT_STAYOPEN) == 0) _servent_close(sd);
  return result;
}
