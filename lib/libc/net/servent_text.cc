// The text form's reader: services lines read in blocks with pread, and
// split into fields in place from byte-class masks.

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdint.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "../support/buffer.h"
#include "../support/io.h"
#include "netdb.h"
#include "servent.h"
#include "servent_primitives.h"
#include "servent_line.h"
#include "servent_private.h"

using servdb::kLinePad;
using servdb::kMaxLine;
using servdb::priv;
using servdb::servent_private;
using servdb::support::grown_capacity;
using servdb::support::retry_eintr;

namespace {
// The first block read of a file just opened.
constexpr size_t kFirstBlock = 4096;
}  // namespace

extern "C" void _servent_reset_reader(struct servent_data *sd) {
  if (servent_private *pv = priv(sd)) {
    pv->line_at = pv->line_len = 0;
    pv->too_long = pv->skipping = false;
    pv->enumerating = false;
    pv->data_end = 0;
    pv->file_pos = 0;
    pv->at_eof = false;
    pv->text_next = pv->text_first;
    pv->text_cur = nullptr;
  }
}

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Which bytes of a window of a line are blank, NUL or '#': bit i of each
// mask for byte i.
struct Classes {
  uint64_t blank, nul, hash;
};

#ifdef __SSE2__
// The classes of the 16 bytes at p, as 16-bit masks.
void classify16(const char *p, uint32_t *blank, uint32_t *nul, uint32_t *hash) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
  // '\t' to '\r' are 9 to 13: c - 9 <= 4 unsigned, less '\n'.
  __m128i four = _mm_set1_epi8(4);
  __m128i ctl = _mm_cmpeq_epi8(
      _mm_max_epu8(_mm_sub_epi8(v, _mm_set1_epi8(9)), four), four);
  ctl = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), ctl);
  *blank = uint32_t(_mm_movemask_epi8(_mm_or_si128(space, ctl)));
  *nul = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
  *hash = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('#'))));
}
#endif

// The classes of the n <= 64 bytes at p. No byte outside [p, p + n) is read.
Classes classify(const char *p, size_t n) {
  Classes c{0, 0, 0};
  size_t i = 0;
#ifdef __SSE2__
  if (n >= 16) {
    uint32_t b, z, h;
    for (; i + 16 <= n; i += 16) {
      classify16(p + i, &b, &z, &h);
      c.blank |= uint64_t{b} << i;
      c.nul |= uint64_t{z} << i;
      c.hash |= uint64_t{h} << i;
    }
    if (i < n) {  // the rest, through the 16 bytes that end at p + n
      unsigned drop = unsigned(16 - (n - i));
      classify16(p + n - 16, &b, &z, &h);
      c.blank |= uint64_t{b >> drop} << i;
      c.nul |= uint64_t{z >> drop} << i;
      c.hash |= uint64_t{h >> drop} << i;
    }
    return c;
  }
  if (n != 0) {  // a short line: a copy, padded with blanks
    char pad[16];
    memset(pad, ' ', sizeof pad);
    memcpy(pad, p, n);
    uint32_t b, z, h;
    classify16(pad, &b, &z, &h);
    uint32_t keep = (1u << n) - 1;
    c.blank = b & keep;
    c.nul = z & keep;
    c.hash = h & keep;
  }
  return c;
#endif
  for (; i < n; ++i) {
    c.blank |= uint64_t{is_blank(p[i])} << i;
    c.nul |= uint64_t{p[i] == '\0'} << i;
    c.hash |= uint64_t{p[i] == '#'} << i;
  }
  return c;
}

#ifdef __SSE2__
// classify() for bytes that may be read 16 at a time up to 15 bytes past
// p + n (the reader's buffer).
Classes classify_padded(const char *p, size_t n) {
  Classes c{0, 0, 0};
  uint32_t b, z, h;
  for (size_t i = 0; i < n; i += 16) {
    classify16(p + i, &b, &z, &h);
    c.blank |= uint64_t{b} << i;
    c.nul |= uint64_t{z} << i;
    c.hash |= uint64_t{h} << i;
  }
  if (n < 64) {
    uint64_t keep = (uint64_t{1} << n) - 1;
    c.blank &= keep;
    c.nul &= keep;
    c.hash &= keep;
  }
  return c;
}
#else
Classes classify_padded(const char *p, size_t n) { return classify(p, n); }
#endif

// The fields of one line, found 64 bytes at a time from masks of the byte
// classes: a field starts at a non-blank after a blank and ends at the next
// blank (or the '#' that starts a comment), where its NUL goes.
struct Fields {
  enum Result { kOk, kNul };

  // Calls emit(field) for each field of [p, p + n) before any '#', in
  // order, each NUL-terminated in place; p[n] must be writable. Returns kNul,
  // having looked no further, when the line holds a NUL byte anywhere.
  template <bool kPadded, typename Emit>
  static Result split(char *p, size_t n, Emit emit) {
    char *field = nullptr;
    uint64_t carry = 0;  // the byte before the window is part of a field
    for (size_t base = 0; base < n; base += 64) {
      size_t w = n - base < 64 ? n - base : 64;
      Classes c =
          kPadded ? classify_padded(p + base, w) : classify(p + base, w);
      if (c.nul != 0) return kNul;
      uint64_t solid = ~c.blank;
      if (w < 64) solid &= ~(~uint64_t{0} << w);
      size_t cut = n;  // where the text of the line ends
      if (c.hash != 0) {
        unsigned at = unsigned(__builtin_ctzll(c.hash));
        solid &= ~(~uint64_t{0} << at);
        cut = base + at;
      }
      uint64_t before = solid << 1 | carry;
      uint64_t starts = solid & ~before;
      uint64_t ends = before & ~solid;  // where the NULs go
      carry = solid >> 63;
      char *q = p + base;
      // Starts and ends alternate; a field may run on into the next window.
      if (field != nullptr && ends != 0) {
        q[__builtin_ctzll(ends)] = '\0';
        ends &= ends - 1;
        emit(field);
        field = nullptr;
      }
      while (starts != 0 && field == nullptr) {
        char *f = q + __builtin_ctzll(starts);
        starts &= starts - 1;
        if (ends == 0) {
          field = f;
          break;
        }
        q[__builtin_ctzll(ends)] = '\0';
        ends &= ends - 1;
        emit(f);
      }
      if (cut != n) {  // a comment: only a NUL in it still matters
        p[cut] = '\0';
        size_t next = base + w;
        return next != n && memchr(p + next, '\0', n - next) ? kNul : kOk;
      }
    }
    p[n] = '\0';
    if (field != nullptr) emit(field);  // runs to p + n
    return kOk;
  }
};

// Length of the line at `start`, its newline included, or 0 when the `avail`
// bytes there hold no newline. The bytes are in the reader's buffer.
size_t line_length(const char *start, size_t avail) {
#ifdef __SSE2__
  __m128i nl = _mm_set1_epi8('\n');
  for (size_t i = 0; i < avail; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(start + i));
    if (uint32_t m = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))) {
      size_t at = i + size_t(__builtin_ctz(m));
      return at < avail ? at + 1 : 0;
    }
  }
  return 0;
#else
  const void *nl = avail ? memchr(start, '\n', avail) : nullptr;
  return nl ? size_t(static_cast<const char *>(nl) - start) + 1 : 0;
#endif
}

}  // namespace

namespace {

// Reads up to `room` bytes of the text form at `to`; ends the scan on an
// error. Returns the bytes read, or -1.
ssize_t read_block(struct servent_data *sd, servent_private *pv, char *to,
                   size_t room) {
  int fd = fileno(sd->plainfile);
  ssize_t n;
  if (pv->stream) {
    // What is kept, after what the pipe gives when that is all read.
    size_t at = size_t(pv->file_pos);
    if (at == pv->stream_len && !pv->stream_end) {
      size_t want = room < 65536 ? 65536 : room;
      if (pv->stream_cap - pv->stream_len < want) {
        size_t cap = pv->stream_len <= SIZE_MAX - want
                         ? grown_capacity(pv->stream_cap,
                                          pv->stream_len + want, 65536,
                                          SIZE_MAX / 2)
                         : 0;
        void *p = cap != 0 ? realloc(pv->stream_buf, cap) : nullptr;
        if (p == nullptr) {
          _servent_fail(sd, ENOMEM);
          return -1;
        }
        pv->stream_buf = static_cast<char *>(p);
        pv->stream_cap = cap;
      }
      n = retry_eintr([&] {
        return read(fd, pv->stream_buf + at, pv->stream_cap - at);
      });
      if (n < 0) {
        _servent_fail(sd, errno);
        return -1;
      }
      if (n == 0) pv->stream_end = true;
      pv->stream_len += size_t(n);
    }
    n = ssize_t(pv->stream_len - at < room ? pv->stream_len - at : room);
    memcpy(to, pv->stream_buf + at, size_t(n));
  } else {
    n = retry_eintr([&] { return pread(fd, to, room, pv->file_pos); });
    if (n < 0) {
      _servent_fail(sd, errno);
      return -1;
    }
  }
  pv->file_pos += n;
  // A short read that ends at the regular file's size is its end: no
  // further read is needed to learn it.
  if (n == 0 || (size_t(n) < room && pv->file_pos == pv->file_size))
    pv->at_eof = true;
  return n;
}

// Passes over the rest of a line too long to hold, whose bytes up to `pos`
// were dropped: reads on to its newline and leaves what follows at `pos`.
// Returns -1 on a read error.
int skip_line_rest(struct servent_data *sd, servent_private *pv, size_t pos) {
  pv->skipping = false;
  pv->data_end = pos;
  while (!pv->at_eof) {
    char *to = sd->line + pos;
    ssize_t n = read_block(sd, pv, to, pv->line_cap - pos - 1);
    if (n < 0) return -1;
    if (const void *nl = memchr(to, '\n', size_t(n))) {
      const char *next = static_cast<const char *>(nl) + 1;
      size_t rest = size_t(to + n - next);
      memmove(to, next, rest);
      pv->data_end = pos + rest;
      break;
    }
  }
  memset(sd->line + pv->data_end, 0, kLinePad);
  return 0;
}

// Grows sd->line to hold `need` bytes (and the padding); false, the scan
// ended, when memory is out.
bool grow_line(struct servent_data *sd, servent_private *pv, size_t need) {
  size_t cap = grown_capacity(pv->line_cap, need, 16384, SIZE_MAX / 2);
  // The partial line is shorter than kMaxLine: room for one more byte of it
  // and the free byte suffices.
  if (cap > kMaxLine + 1) cap = kMaxLine + 1;
  void *p = cap != 0 ? realloc(sd->line, cap + kLinePad) : nullptr;
  if (p == nullptr) {
    _servent_fail(sd, ENOMEM);
    return false;
  }
  sd->line = static_cast<char *>(p);
  pv->line_cap = cap;
  return true;
}

}  // namespace

namespace {

// The streaming reader's _servent_getline. Out of line: the text image's
// step, the common one, then saves no registers for it.
__attribute__((noinline)) int read_line(struct servent_data *sd,
                                        servent_private *pv);

}  // namespace

extern "C" int _servent_getline(struct servent_data *sd) {
  servent_private *pv = priv(sd);
  if (pv == nullptr || pv->failed || sd->plainfile == nullptr) return -1;
  if (pv->text_open) {  // a text image holds entries only
    if (pv->text_next == pv->text_end) return -1;
    pv->text_cur = pv->text_next++;
    return 0;
  }
  return read_line(sd, pv);
}

namespace {

// The stream's descriptor is read with pread at the reader's own offset, so
// a rewind is only a reset of that offset (a pipe's bytes are kept).
int read_line(struct servent_data *sd, servent_private *pv) {
  size_t pos = pv->line_at + pv->line_len;  // start of the next line
  pv->too_long = false;
  if (pv->skipping && skip_line_rest(sd, pv, pos) != 0) return -1;
  for (;;) {
    const char *start = sd->line + pos;
    size_t avail = pv->data_end - pos;
    if (size_t len = line_length(start, avail)) {
      pv->line_at = pos;
      pv->line_len = len;
      return 0;
    }
    if (pv->at_eof) {
      if (avail == 0) return -1;
      pv->line_at = pos;  // a last line without a newline
      pv->line_len = avail;
      if (avail > kMaxLine) {
        pv->line_len = 0;
        pv->too_long = true;
      }
      return 0;
    }
    // Keep the partial line, moved to the front, and read the next block
    // after it; grow when the line fills the buffer. One byte is kept free
    // past the data: the parser may write a NUL after a last line.
    if (pos != 0 && avail != 0) memmove(sd->line, start, avail);
    pv->data_end = avail;
    pv->line_at = pv->line_len = pos = 0;
    if (avail >= kMaxLine) {
      // Too long: dropped at once (its end may be far or never come), and
      // passed over by the next call.
      pv->data_end = pos;
      memset(sd->line + pos, 0, kLinePad);
      pv->line_at = pos;
      pv->line_len = 0;
      pv->too_long = pv->skipping = true;
      return 0;
    }
    size_t used = pv->data_end;
    if (pv->line_cap - used < 2 && !grow_line(sd, pv, used + 2)) return -1;
    size_t room = pv->line_cap - used - 1;
    // The first block of a file just opened is one page: what the first
    // entries (and many lookups of a fresh state) need is read and no more.
    // A state read again from its start reads whole blocks.
    if (!pv->read_once && room > kFirstBlock) room = kFirstBlock;
    pv->read_once = true;
    ssize_t n = read_block(sd, pv, sd->line + used, room);
    if (n < 0) return -1;
    pv->data_end = used + size_t(n);
    memset(sd->line + pv->data_end, 0, kLinePad);
  }
}

// The port of a PORT/PROTOCOL field: decimal digits, at most 65535, and no
// leading zero (but 0 itself), then '/'. Returns the '/', or null with
// `*error` saying what is wrong.
char *read_port(char *field, uint16_t *port, const char **error) {
  unsigned long v = 0;
  char *q = field;
  for (; *q >= '0' && *q <= '9'; ++q) {
    // The system's files lookup reads such a port as octal (022 is 18): no
    // answer of servdb's may differ from its.
    if (q != field && field[0] == '0') {
      *error = "port with a leading zero: the system's files lookup reads it "
               "as octal";
      return nullptr;
    }
    v = v * 10 + unsigned(*q - '0');
    if (v > 65535) {
      *error = "port above 65535";
      return nullptr;
    }
  }
  if (q != field && *q == '/') {
    *port = uint16_t(v);
    return q;
  }
  if (q != field && *q == '\0')
    *error = "missing protocol after the port";
  else if (*q == '/')
    *error = "missing port before the protocol";
  else if (strchr(field, '/'))
    *error = "port is not a decimal number";
  else
    *error = "second field is not PORT/PROTOCOL";
  return nullptr;
}

}  // namespace

namespace servdb {

// parse_line; with kPadded, the line lies in the reader's buffer.
template <bool kPadded>
struct servent *parse(struct servent_data *sd, struct servent *sp, char *line,
                      size_t len, const char **error) {
  *error = nullptr;
  char *p = line;
  size_t n = len;
  if (n > 0 && p[n - 1] == '\n') --n;

  // The name, port/protocol and aliases; the aliases go straight into the
  // state's storage, a failure to grow it reported once the fields are
  // checked.
  char *name = nullptr, *portproto = nullptr;
  size_t count = 0;
  bool out_of_memory = false;
  Fields::Result split = Fields::split<kPadded>(p, n, [&](char *field) {
    if (name == nullptr) {
      name = field;
    } else if (portproto == nullptr) {
      portproto = field;
    } else if (!out_of_memory) {
      // Room for this alias and the terminating null pointer.
      if (_servent_reserve_aliases(sd, count + 2))
        sd->aliases[count++] = field;
      else
        out_of_memory = true;
    }
  });
  // A NUL byte would cut a field short unseen: the line holds no entry.
  if (split == Fields::kNul) {
    *error = "NUL byte in line";
    return nullptr;
  }
  if (name == nullptr) return nullptr;  // blank or comment only
  if (portproto == nullptr) {
    *error = "missing port/protocol";
    return nullptr;
  }

  uint16_t port;
  char *q = read_port(portproto, &port, error);
  if (q == nullptr) return nullptr;
  if (q[1] == '\0') {
    *error = "empty protocol";
    return nullptr;
  }
  char *proto = q + 1;
  if (out_of_memory || !_servent_reserve_aliases(sd, count + 1)) {
    *error = kOutOfMemory;
    return nullptr;
  }
  sd->aliases[count] = nullptr;

  sp->s_name = name;
  sp->s_aliases = sd->aliases;
  sp->s_port = int(htons(port));
  sp->s_proto = proto;
  return sp;
}

struct servent *parse_line(struct servent_data *sd, struct servent *sp,
                           char *line, size_t len, const char **error) {
  return parse<false>(sd, sp, line, len, error);
}

char *current_line(struct servent_data *sd, size_t *len) {
  servent_private *pv = priv(sd);
  if (pv == nullptr || sd->line == nullptr || pv->too_long) return nullptr;
  *len = pv->line_len;
  return sd->line + pv->line_at;
}

namespace {

// Room for `n` more elements of `*count` in the array `*a` of `*cap`.
template <typename T>
bool reserve(T **a, size_t *cap, size_t count, size_t n) {
  if (*cap - count >= n) return true;
  size_t c = count <= SIZE_MAX - n
                 ? grown_capacity(*cap, count + n, 64, SIZE_MAX / sizeof(T))
                 : 0;
  void *p = c != 0 ? realloc(*a, c * sizeof(T)) : nullptr;
  if (p == nullptr) return false;
  *a = static_cast<T *>(p);
  *cap = c;
  return true;
}

}  // namespace

// In the reader's namespace, for its parser: the lines are found and parsed
// as _servent_getline and _servent_parseline find and parse them in the
// reader's buffer, so that an image holds exactly the entries the reader
// gives.
extern "C" bool _servent_split_text(char *bytes, size_t size,
                                    servent_text *t) {
  *t = servent_text{bytes, nullptr, 0, nullptr, 0, 0};
  struct servent_data scratch = {};  // the parser's alias storage
  size_t entries_cap = 0, aliases_cap = 0, aliases_used = 0;
  bool ok = true;
  for (size_t pos = 0; pos < size && ok;) {
    char *line = bytes + pos;
    size_t len = line_length(line, size - pos);
    if (len == 0) len = size - pos;  // a last line without a newline
    pos += len;
    struct servent se;
    const char *error;
    if (parse<true>(&scratch, &se, line, len, &error) == nullptr) {
      ok = error != kOutOfMemory;
      continue;
    }
    size_t n = 1;  // the aliases and their null pointer
    while (se.s_aliases[n - 1] != nullptr) ++n;
    ok = reserve(&t->entries, &entries_cap, t->count, 1) &&
         reserve(&t->aliases, &aliases_cap, aliases_used, n);
    if (!ok) break;
    memcpy(t->aliases + aliases_used, se.s_aliases, n * sizeof(char *));
    aliases_used += n;
    const char *end = se.s_proto + strlen(se.s_proto) + 1;
    for (char **a = se.s_aliases; *a != nullptr; ++a) {
      const char *alias_end = *a + strlen(*a) + 1;
      if (alias_end > end) end = alias_end;
    }
    size_t span = size_t(end - se.s_name);
    t->entries[t->count++] = {se.s_name, se.s_proto, nullptr, se.s_port,
                              uint32_t(span)};
    if (span > t->max_span) t->max_span = span;
    if (n - 1 > t->max_aliases) t->max_aliases = n - 1;
  }
  free(scratch.aliases);
  if (!ok) {
    _servent_free_text(t);
    return false;
  }
  // The arrays cut to their size (they are kept as long as the file stays),
  // then each entry pointed at its own alias array: they lie in entry order.
  if (t->count != 0) {
    if (void *p = realloc(t->entries, t->count * sizeof(text_entry)))
      t->entries = static_cast<text_entry *>(p);
  }
  if (aliases_used != 0) {
    if (void *p = realloc(t->aliases, aliases_used * sizeof(char *)))
      t->aliases = static_cast<char **>(p);
  }
  char **a = t->aliases;
  for (size_t i = 0; i < t->count; ++i) {
    t->entries[i].aliases = a;
    while (*a++ != nullptr) {
    }
  }
  return true;
}

extern "C" void _servent_free_text(servent_text *t) {
  if (t == nullptr) return;
  free(t->bytes);
  free(t->entries);
  free(t->aliases);
  *t = servent_text{};
}

bool stream_bytes(struct servent_data *sd, const char **bytes, size_t *len) {
  servent_private *pv = priv(sd);
  if (pv == nullptr || !pv->stream) return false;
  *bytes = pv->stream_buf;
  *len = pv->stream_len;
  return true;
}

}  // namespace servdb

namespace {

// Copies the strings of the text entry `e` into sd->cdb_buf, and its alias
// array, pointed at the copy, into sd->aliases. Null, with the scan failed,
// when memory is out.
char *copy_entry(struct servent_data *sd, const servent_private *pv,
                 const servdb::text_entry *e) {
  size_t n = 0;
  while (e->aliases[n] != nullptr) ++n;
  char *copy;
  if (pv->text_room) {
    // Both buffers hold the widest entry. The image's bytes are followed by
    // kLinePad zero bytes, so the last 16 read stay inside it.
    copy = reinterpret_cast<char *>(sd->cdb_buf);
    for (size_t i = 0; i < e->span; i += 16) memcpy(copy + i, e->name + i, 16);
  } else {
    copy = reinterpret_cast<char *>(
        _servent_copy_record(sd, e->name, e->span));
    if (copy == nullptr) return nullptr;
    if (!_servent_reserve_aliases(sd, n + 1)) {
      _servent_fail(sd, ENOMEM);
      return nullptr;
    }
  }
  for (size_t i = 0; i < n; ++i)
    sd->aliases[i] = copy + (e->aliases[i] - e->name);
  sd->aliases[n] = nullptr;
  return copy;
}

}  // namespace

extern "C" struct servent *_servent_parseline(struct servent_data *sd,
                                              struct servent *sp) {
  servent_private *pv = priv(sd);
  if (pv != nullptr && pv->text_open) {
    const servdb::text_entry *e = pv->text_cur;
    if (e == nullptr) return nullptr;
    // The entry is the state's own copy, as a compiled record is: the image
    // is every state's, and a caller may write to what it is given.
    char *copy = copy_entry(sd, pv, e);
    if (copy == nullptr) return nullptr;
    sp->s_name = copy;
    sp->s_aliases = sd->aliases;
    sp->s_port = e->port;
    sp->s_proto = copy + (e->proto - e->name);
    return sp;
  }
  if (pv == nullptr || sd->line == nullptr || pv->too_long) return nullptr;
  const char *error;
  struct servent *r =
      servdb::parse<true>(sd, sp, sd->line + pv->line_at, pv->line_len, &error);
  // Out of memory must end the scan: skipping the entry could make a later
  // one the answer.
  if (r == nullptr && error == servdb::kOutOfMemory) _servent_fail(sd, ENOMEM);
  return r;
}
