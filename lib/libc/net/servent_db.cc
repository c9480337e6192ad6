// The compiled form's records, decoded into a servent: every length is
// checked against the record before it is used.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "netdb.h"
#include "servent.h"
#include "servent_private.h"

namespace {

uint32_t load_u32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
         uint32_t(p[3]) << 24;
}

// Checks that [p, p + n) holds no NUL and is followed by one at p[n].
bool is_cstring(const uint8_t *p, size_t n) {
  return memchr(p, 0, n) == nullptr && p[n] == 0;
}

// Points the entry's fields into a checked copy of a long-form record whose
// trailer starts at `pos`; null when the trailer is malformed.
struct servent *fill_long(struct servent_data *sd, struct servent *sp,
                          uint8_t *rec, size_t len, size_t pos) {
  if (len - pos < 4) return nullptr;
  size_t plen = load_u32(rec + pos);
  pos += 4;
  if (len - pos < plen + 1 || !is_cstring(rec + pos, plen)) return nullptr;
  char *proto = reinterpret_cast<char *>(rec + pos);
  pos += plen + 1;
  if (len - pos < 4) return nullptr;
  size_t count = load_u32(rec + pos);
  pos += 4;
  // Each name takes at least 6 bytes: bound the count before reserving.
  if (count == 0 || count > (len - pos) / 6) return nullptr;
  if (!_servent_reserve_aliases(sd, count)) {
    _servent_fail(sd, ENOMEM);
    return nullptr;
  }
  char *name = nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (len - pos < 4) return nullptr;
    size_t n = load_u32(rec + pos);
    pos += 4;
    if (n == 0 || len - pos < n + 1 || !is_cstring(rec + pos, n))
      return nullptr;
    char *s = reinterpret_cast<char *>(rec + pos);
    if (i == 0)
      name = s;
    else
      sd->aliases[i - 1] = s;
    pos += n + 1;
  }
  // count >= 1, so the loop has set `name`; tested again for
  // gcc -fanalyzer, which does not follow that.
  if (pos != len || name == nullptr) return nullptr;
  sd->aliases[count - 1] = nullptr;
  sp->s_name = name;
  sp->s_aliases = sd->aliases;
  sp->s_proto = proto;
  return sp;
}

// Whether the name list [first, end) and the protocol before a long-form
// trailer are what the writer puts there for the entry `se` read from the
// trailer: its protocol if it fits in 255 bytes (else none), and its names
// that fit, in order. Lookups confirm those and the entry is the trailer's,
// so a damaged record must not let them differ.
bool short_part_agrees(const uint8_t *rec, size_t first, size_t end,
                       const struct servent *se) {
  size_t plen = strlen(se->s_proto);
  if (plen > 255) plen = 0;
  if (rec[2] != plen || memcmp(rec + 3, se->s_proto, plen) != 0) return false;
  size_t pos = first;
  auto next = [&](const char *name) {
    size_t n = strlen(name);
    if (n > 255) return true;  // not in the list
    if (pos == end || rec[pos] != n || memcmp(rec + pos + 1, name, n) != 0)
      return false;
    pos += n + 2;
    return true;
  };
  if (!next(se->s_name)) return false;
  for (char **a = se->s_aliases; *a != nullptr; ++a)
    if (!next(*a)) return false;
  return pos == end;
}

}  // namespace

extern "C" struct servent *_servent_parsedb(struct servent_data *sd,
                                            struct servent *sp,
                                            const void *data, size_t datalen) {
  if (datalen < 4) return nullptr;
  // Work on a private copy: the entry must outlive the mapping, and what is
  // checked is then exactly what is used.
  if (datalen > sd->cdb_buf_len) {
    size_t cap = sd->cdb_buf_len ? sd->cdb_buf_len : 256;
    while (cap < datalen) cap = cap > SIZE_MAX / 2 ? datalen : cap * 2;
    servdb::servent_private *pv = servdb::priv(sd);
    bool first = pv != nullptr && sd->cdb_buf == pv->first_record;
    // The old bytes need no keeping: the record is copied in below.
    void *p = first ? malloc(cap) : realloc(sd->cdb_buf, cap);
    if (p == nullptr) {
      _servent_fail(sd, ENOMEM);
      return nullptr;
    }
    sd->cdb_buf = static_cast<uint8_t *>(p);
    sd->cdb_buf_len = cap;
  }
  uint8_t *rec = sd->cdb_buf;
  memcpy(rec, data, datalen);

  size_t plen = rec[2];
  if (datalen - 3 < plen + 1 || !is_cstring(rec + 3, plen)) return nullptr;
  size_t first = 4 + plen;
  // First pass: check the name list and count it, or find the long form.
  size_t count = 0;
  size_t pos = first;
  while (pos != datalen) {
    size_t n = rec[pos];
    if (n == 0) {
      struct servent *r = fill_long(sd, sp, rec, datalen, pos + 1);
      if (r != nullptr && !short_part_agrees(rec, first, pos, r)) r = nullptr;
      if (r != nullptr) {
        uint16_t port;
        memcpy(&port, rec, 2);
        r->s_port = int(port);
      }
      return r;
    }
    if (datalen - pos < n + 2 || !is_cstring(rec + pos + 1, n)) return nullptr;
    ++count;
    pos += n + 2;
  }
  if (count == 0) return nullptr;
  if (!_servent_reserve_aliases(sd, count)) {
    _servent_fail(sd, ENOMEM);
    return nullptr;
  }
  pos = first;
  sp->s_name = reinterpret_cast<char *>(rec + pos + 1);
  pos += size_t(rec[pos]) + 2;
  for (size_t i = 0; i + 1 < count; ++i) {
    sd->aliases[i] = reinterpret_cast<char *>(rec + pos + 1);
    pos += size_t(rec[pos]) + 2;
  }
  sd->aliases[count - 1] = nullptr;
  sp->s_aliases = sd->aliases;
  sp->s_proto = reinterpret_cast<char *>(rec + 3);
  uint16_t port;
  memcpy(&port, rec, 2);
  sp->s_port = int(port);
  return sp;
}
