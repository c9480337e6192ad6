// The text reader: services lines found and split into fields in place from
// byte-class masks, for the text stream line by line and for a text image
// whole.

#include "net/servent_text.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "net/servent_line.h"
#include "net/servent_state.h"
#include "support/buffer.h"

using servdb::support::grown_capacity;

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

}  // namespace

extern "C" size_t _servent_line_length(const char *start, size_t avail) {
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

namespace {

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
      *error =
          "port with a leading zero: the system's files lookup reads it "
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

namespace {

// _servent_parse_line; without kPadded, no byte past line[len] is read.
template <bool kPadded>
bool parse(struct servent_data *sd, struct servent *sp, char *line, size_t len,
           struct servent **entry, const char **error) {
  *entry = nullptr;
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
    return true;
  }
  if (name == nullptr) return true;  // blank or comment only
  if (portproto == nullptr) {
    *error = "missing port/protocol";
    return true;
  }

  uint16_t port;
  char *q = read_port(portproto, &port, error);
  if (q == nullptr) return true;
  if (q[1] == '\0') {
    *error = "empty protocol";
    return true;
  }
  char *proto = q + 1;
  if (out_of_memory || !_servent_reserve_aliases(sd, count + 1)) {
    errno = ENOMEM;
    return false;
  }
  sd->aliases[count] = nullptr;

  sp->s_name = name;
  sp->s_aliases = sd->aliases;
  sp->s_port = int(htons(port));
  sp->s_proto = proto;
  *entry = sp;
  return true;
}

}  // namespace

extern "C" bool _servent_parse_line(struct servent_data *sd, struct servent *sp,
                                    char *line, size_t len,
                                    struct servent **entry,
                                    const char **error) {
  return parse<true>(sd, sp, line, len, entry, error);
}

bool parse_line(struct servent_data *sd, struct servent *sp, char *line,
                size_t len, struct servent **entry, const char **error) {
  return parse<false>(sd, sp, line, len, entry, error);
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

// The lines are found and parsed as the text stream finds and parses them
// in its buffer, so that an image holds exactly the entries a stream of the
// same file gives.
extern "C" bool _servent_split_text(char *bytes, size_t size, servent_text *t) {
  *t = servent_text{bytes, nullptr, 0, nullptr, 0, 0};
  struct servent_data scratch = {};  // the parser's alias storage
  size_t entries_cap = 0, aliases_cap = 0, aliases_used = 0;
  bool ok = true;
  for (size_t pos = 0; pos < size && ok;) {
    char *line = bytes + pos;
    size_t len = _servent_line_length(line, size - pos);
    if (len == 0) len = size - pos;  // a last line without a newline
    pos += len;
    struct servent se, *entry;
    const char *error;
    ok = parse<true>(&scratch, &se, line, len, &entry, &error);
    if (!ok || entry == nullptr) continue;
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
    free_text(t);
    errno = ENOMEM;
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

}  // namespace servdb
