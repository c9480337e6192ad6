// The compiled form's records (servent_record.h), decoded into a servent:
// every length is checked against the record before it is used, "fewer
// than n + 1 bytes left" as `left <= n`: a u32 length from the file plus
// one wraps to 0 where size_t is 32 bits.

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net/servent_primitives.h"
#include "net/servent_record.h"
#include "net/servent_state.h"
#include "netdb.h"
#include "support/endian.h"

namespace record = servdb::record;
using servdb::support::load_u32;

namespace {

// Checks that [p, p + n) holds no NUL and is followed by one at p[n].
bool is_cstring(const uint8_t *p, size_t n) {
  return memchr(p, 0, n) == nullptr && p[n] == 0;
}

// A u32 length of the long form at `*pos`, which then moves past it; false
// when the record ends first.
bool take_length(const uint8_t *rec, size_t len, size_t *pos, size_t *n) {
  if (len - *pos < 4) return false;
  *n = load_u32(rec + *pos);
  *pos += 4;
  return true;
}

// Points the entry's fields into a checked copy of a long-form record whose
// trailer starts at `pos`; null when the trailer is malformed.
struct servent *fill_long(struct servent_data *sd, struct servent *sp,
                          uint8_t *rec, size_t len, size_t pos) {
  size_t plen;
  if (!take_length(rec, len, &pos, &plen)) return nullptr;
  if (len - pos <= plen || !is_cstring(rec + pos, plen)) return nullptr;
  char *proto = reinterpret_cast<char *>(rec + pos);
  pos += plen + 1;
  size_t count;
  if (!take_length(rec, len, &pos, &count)) return nullptr;
  // Each name takes at least 6 bytes: bound the count before reserving.
  if (count == 0 || count > (len - pos) / 6) return nullptr;
  if (!_servent_reserve_aliases(sd, count)) {
    _servent_fail(sd, ENOMEM);
    return nullptr;
  }
  char *name = nullptr;
  for (size_t i = 0; i < count; ++i) {
    size_t n;
    if (!take_length(rec, len, &pos, &n)) return nullptr;
    if (n == 0 || len - pos <= n || !is_cstring(rec + pos, n)) return nullptr;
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
bool short_part_agrees(const record::View &rec, size_t first, size_t end,
                       const struct servent *se) {
  size_t plen = strlen(se->s_proto);
  if (plen > record::kMaxLength) plen = 0;
  if (rec.proto_len() != plen || memcmp(rec.proto(), se->s_proto, plen) != 0)
    return false;
  size_t pos = first;
  auto next = [&](const char *name) {
    size_t n = strlen(name);
    if (n > record::kMaxLength) return true;  // not in the list
    if (pos == end || rec.entry_len(pos) != n ||
        memcmp(rec.entry_name(pos), name, n) != 0)
      return false;
    pos = rec.next_entry(pos);
    return true;
  };
  if (!next(se->s_name)) return false;
  for (char **a = se->s_aliases; *a != nullptr; ++a)
    if (!next(*a)) return false;
  return pos == end;
}

// The long form that starts at the 0 byte at `zero`, after the name list
// that starts at `first`.
struct servent *fill_long_form(struct servent_data *sd, struct servent *sp,
                               uint8_t *copy, const record::View &rec,
                               size_t first, size_t zero) {
  struct servent *r = fill_long(sd, sp, copy, rec.size(), zero + 1);
  if (r == nullptr || !short_part_agrees(rec, first, zero, r)) return nullptr;
  r->s_port = int(rec.port());
  return r;
}

}  // namespace

extern "C" struct servent *_servent_parsedb(struct servent_data *sd,
                                            struct servent *sp,
                                            const void *data, size_t datalen) {
  if (datalen < 4) return nullptr;
  uint8_t *copy = _servent_copy_record(sd, data, datalen);
  if (copy == nullptr) return nullptr;
  record::View rec(copy, datalen);

  size_t plen = rec.proto_len();
  if (datalen - record::kProtoAt <= plen ||
      !is_cstring(copy + record::kProtoAt, plen))
    return nullptr;
  size_t first = rec.names_at();
  // First pass: check the name list and count it, or find the long form.
  size_t count = 0;
  for (size_t pos = first; pos != datalen; pos = rec.next_entry(pos)) {
    size_t n = rec.entry_len(pos);
    if (n == 0) return fill_long_form(sd, sp, copy, rec, first, pos);
    if (!rec.entry_fits(pos) || !is_cstring(copy + pos + 1, n)) return nullptr;
    ++count;
  }
  if (count == 0) return nullptr;
  if (!_servent_reserve_aliases(sd, count)) {
    _servent_fail(sd, ENOMEM);
    return nullptr;
  }
  size_t pos = first;
  sp->s_name = const_cast<char *>(rec.entry_name(pos));
  pos = rec.next_entry(pos);
  for (size_t i = 0; i + 1 < count; ++i) {
    sd->aliases[i] = const_cast<char *>(rec.entry_name(pos));
    pos = rec.next_entry(pos);
  }
  sd->aliases[count - 1] = nullptr;
  sp->s_aliases = sd->aliases;
  sp->s_proto = const_cast<char *>(rec.proto());
  sp->s_port = int(rec.port());
  return sp;
}
