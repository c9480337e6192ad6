// The service-database primitives: open, read, parse and close the services
// text file and the compiled database on behalf of the lookup and of
// enumeration. All state is in the caller's servent_data.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "cdb_format.h"
#include "cdbr.h"
#include "netdb.h"
#include "servent.h"
#include "servent_record.h"

#ifndef SERVDB_SERVICES_PATH
#define SERVDB_SERVICES_PATH "/etc/services"
#endif
#ifndef SERVDB_DATABASE_PATH
#define SERVDB_DATABASE_PATH "/var/lib/servdb/services.cdb"
#endif

namespace {

// sd->line holds this many bytes past its capacity, and the first 16 bytes
// after the data read are zero: loads of 16 bytes that start inside a line
// never leave the buffer, nor read bytes never written.
constexpr size_t kLinePad = 16;

// What the primitives keep beyond the public fields, behind sd->dummy.
struct servent_private {
  // The text form is read in large blocks into sd->line, and each line is
  // parsed where it lies: no copy and no stdio call per line.
  size_t line_cap;  // capacity of sd->line
  size_t line_at;   // offset in sd->line of the line last read
  size_t line_len;  // bytes of the line last read, its newline included
  size_t data_end;  // bytes of the file held in sd->line
  off_t file_pos;   // offset in the file of the next block to read
  off_t file_size;  // size of a regular file at its open, else -1
  bool at_eof;      // the file has no bytes past those held
  char *path;       // the caller's chosen database; null for the defaults
  bool failed;      // memory ran out mid-scan: end the scan, not skip a line
  bool path_cdb;    // `path` was a compiled database when last opened
};

servent_private *priv(struct servent_data *sd) {
  return static_cast<servent_private *>(sd->dummy);
}

servent_private *priv_get(struct servent_data *sd) {
  if (sd->dummy == nullptr) sd->dummy = calloc(1, sizeof(servent_private));
  return priv(sd);
}

// Grows sd->aliases to hold at least `n` pointers.
bool reserve_aliases(struct servent_data *sd, size_t n) {
  if (n <= sd->maxaliases) return true;
  size_t cap = sd->maxaliases ? sd->maxaliases : 16;
  while (cap < n) {
    if (cap > SIZE_MAX / 2 / sizeof(char *)) return false;
    cap *= 2;
  }
  void *p = realloc(sd->aliases, cap * sizeof(char *));
  if (p == nullptr) return false;
  sd->aliases = static_cast<char **>(p);
  sd->maxaliases = cap;
  return true;
}

// Forgets the text read so far: the next line read is the file's first.
void reset_reader(struct servent_data *sd) {
  if (servent_private *pv = priv(sd)) {
    pv->line_at = pv->line_len = pv->data_end = 0;
    pv->file_pos = 0;
    pv->at_eof = false;
  }
}

bool open_text(struct servent_data *sd, const char *path) {
  FILE *f = fopen(path, "re");
  if (f == nullptr) return false;
  reset_reader(sd);
  if (servent_private *pv = priv(sd)) {
    struct stat st;
    pv->file_size =
        fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
  }
  // The stream belongs to this state alone: no stdio locking per line.
  __fsetlocking(f, FSETLOCKING_BYCALLER);
  sd->plainfile = f;
  sd->flags |= SERVENT_PLAINFILE;
  return true;
}

void use_cdb(struct servent_data *sd, struct cdbr *cdb) {
  sd->cdb = cdb;
  sd->cdb_index = 0;
  sd->flags |= SERVENT_CDB;
}

// The default locations: the compiled database when it is valid and was
// built from the text file as it is now (or the text file is gone),
// otherwise the text file.
bool open_default(struct servent_data *sd) {
  struct cdbr *cdb = _cdbr_open(SERVDB_DATABASE_PATH);
  if (cdb != nullptr) {
    struct stat st;
    bool current;
    if (stat(SERVDB_SERVICES_PATH, &st) != 0) {
      current = errno == ENOENT;
    } else {
      uint64_t size;
      int64_t sec;
      uint32_t nsec;
      _cdbr_source(cdb, &size, &sec, &nsec);
      current = S_ISREG(st.st_mode) && size == uint64_t(st.st_size) &&
                sec == int64_t(st.st_mtim.tv_sec) &&
                nsec == uint32_t(st.st_mtim.tv_nsec);
    }
    if (current) {
      use_cdb(sd, cdb);
      return true;
    }
    _cdbr_close(cdb);
  }
  return open_text(sd, SERVDB_SERVICES_PATH);
}

// A file of the caller's choosing, told apart by its first bytes.
bool open_path(struct servent_data *sd, const char *path) {
  servent_private *pv = priv(sd);
  // Reopening a database that was compiled: open it straight away, which
  // checks the magic number too. Anything else takes the general way.
  if (pv->path_cdb) {
    if (struct cdbr *cdb = _cdbr_open(path)) {
      use_cdb(sd, cdb);
      return true;
    }
    pv->path_cdb = false;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[sizeof servdb::cdb::kMagic];
  ssize_t n = pread(fd, head, sizeof head, 0);
  int saved = errno;
  close(fd);
  if (n < 0) {
    errno = saved;
    return false;
  }
  if (size_t(n) == sizeof head &&
      memcmp(head, servdb::cdb::kMagic, sizeof head) == 0) {
    struct cdbr *cdb = _cdbr_open(path);
    if (cdb == nullptr) return false;
    use_cdb(sd, cdb);
    pv->path_cdb = true;
    return true;
  }
  return open_text(sd, path);
}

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

extern "C" int _setservent_r(int stayopen, struct servent_data *sd) {
  if (stayopen)
    sd->flags |= SERVENT_STAYOPEN;
  else
    sd->flags &= ~SERVENT_STAYOPEN;
  servent_private *pv = priv_get(sd);
  if (pv == nullptr) return -1;
  pv->failed = false;
  if (sd->flags & (SERVENT_CDB | SERVENT_PLAINFILE)) {
    sd->cdb_index = 0;
    if (sd->flags & SERVENT_PLAINFILE) reset_reader(sd);
    return 0;
  }
  bool opened = pv->path ? open_path(sd, pv->path) : open_default(sd);
  return opened ? 0 : -1;
}

extern "C" int _servent_close(struct servent_data *sd) {
  if (sd->plainfile != nullptr) {
    fclose(sd->plainfile);
    sd->plainfile = nullptr;
  }
  if (sd->cdb != nullptr) {
    _cdbr_close(sd->cdb);
    sd->cdb = nullptr;
  }
  sd->cdb_index = 0;
  sd->flags &= ~(SERVENT_CDB | SERVENT_PLAINFILE);
  return 0;
}

namespace {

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

// The stream's descriptor is read with pread at the reader's own offset, so
// a rewind is only a reset of that offset.
extern "C" int _servent_getline(struct servent_data *sd) {
  servent_private *pv = priv(sd);
  if (pv == nullptr || pv->failed || sd->plainfile == nullptr) return -1;
  size_t pos = pv->line_at + pv->line_len;  // start of the next line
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
      return 0;
    }
    // Keep the partial line, moved to the front, and read the next block
    // after it; grow when the line fills the buffer. One byte is kept free
    // past the data: the parser may write a NUL after a last line.
    if (pos != 0 && avail != 0) memmove(sd->line, start, avail);
    pv->data_end = avail;
    pv->line_at = pv->line_len = pos = 0;
    if (pv->line_cap - avail < 2) {
      size_t cap = pv->line_cap ? pv->line_cap : 16384;
      while (cap - avail < 2) {
        if (cap > SIZE_MAX / 2) return -1;
        cap *= 2;
      }
      void *p = realloc(sd->line, cap + kLinePad);
      if (p == nullptr) return -1;
      sd->line = static_cast<char *>(p);
      pv->line_cap = cap;
    }
    int fd = fileno(sd->plainfile);
    char *to = sd->line + avail;
    size_t room = pv->line_cap - avail - 1;
    ssize_t n;
    do {
      n = pread(fd, to, room, pv->file_pos);
      if (n < 0 && errno == ESPIPE) n = read(fd, to, room);  // a pipe
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    pv->file_pos += n;
    // A short read that ends at the regular file's size is its end: no
    // further read is needed to learn it.
    if (n == 0 || (size_t(n) < room && pv->file_pos == pv->file_size))
      pv->at_eof = true;
    pv->data_end = avail + size_t(n);
    memset(sd->line + pv->data_end, 0, kLinePad);
  }
}

namespace servdb {

static const char kOutOfMemory[] = "out of memory";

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
      if (reserve_aliases(sd, count + 2))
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

  // port/protocol: decimal digits up to 65535, '/', a protocol.
  unsigned long port = 0;
  char *q = portproto;
  for (; *q >= '0' && *q <= '9'; ++q) {
    port = port * 10 + unsigned(*q - '0');
    if (port > 65535) {
      *error = "port above 65535";
      return nullptr;
    }
  }
  if (q == portproto || *q != '/') {
    *error = strchr(portproto, '/') ? "port is not a decimal number"
                                    : "missing port/protocol";
    return nullptr;
  }
  if (q[1] == '\0') {
    *error = "empty protocol";
    return nullptr;
  }
  char *proto = q + 1;
  if (out_of_memory || !reserve_aliases(sd, count + 1)) {
    *error = kOutOfMemory;
    return nullptr;
  }
  sd->aliases[count] = nullptr;

  sp->s_name = name;
  sp->s_aliases = sd->aliases;
  sp->s_port = int(htons(uint16_t(port)));
  sp->s_proto = proto;
  return sp;
}

struct servent *parse_line(struct servent_data *sd, struct servent *sp,
                           char *line, size_t len, const char **error) {
  return parse<false>(sd, sp, line, len, error);
}

}  // namespace servdb

extern "C" struct servent *_servent_parseline(struct servent_data *sd,
                                              struct servent *sp) {
  servent_private *pv = priv(sd);
  if (pv == nullptr || sd->line == nullptr) return nullptr;
  const char *error;
  struct servent *r =
      servdb::parse<true>(sd, sp, sd->line + pv->line_at, pv->line_len, &error);
  // Out of memory must end the scan: skipping the entry could make a later
  // one the answer.
  if (r == nullptr && error == servdb::kOutOfMemory)
    pv->failed = true;
  return r;
}

namespace {

uint32_t load_u32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
         uint32_t(p[3]) << 24;
}

void put_u32(std::string *out, size_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(char((v >> (8 * i)) & 0xff));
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
  if (!reserve_aliases(sd, count)) return nullptr;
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
  if (pos != len) return nullptr;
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
    void *p = realloc(sd->cdb_buf, cap);
    if (p == nullptr) return nullptr;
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
  if (count == 0 || !reserve_aliases(sd, count)) return nullptr;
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

namespace servdb {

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

extern "C" int _servent_open(struct servent_data *sd, const char *path) {
  servent_private *pv = priv_get(sd);
  if (pv == nullptr) return -1;
  _servent_close(sd);
  char *copy = strdup(path);
  if (copy == nullptr) return -1;
  free(pv->path);
  pv->path = copy;
  pv->failed = false;
  pv->path_cdb = false;
  sd->flags |= SERVENT_STAYOPEN;
  return open_path(sd, path) ? 0 : -1;
}

extern "C" struct servent *_getservent_r(struct servent *sp,
                                         struct servent_data *sd) {
  if ((sd->flags & (SERVENT_CDB | SERVENT_PLAINFILE)) == 0 &&
      _setservent_r(sd->flags & SERVENT_STAYOPEN, sd) != 0)
    return nullptr;
  if (sd->flags & SERVENT_CDB) {
    const void *data;
    size_t len;
    // A damaged record is passed over, as a bad line is: it hides no other.
    while (sd->cdb_index < _cdbr_entries(sd->cdb)) {
      uint32_t i = sd->cdb_index++;
      if (_cdbr_get(sd->cdb, i, &data, &len) == 0 &&
          _servent_parsedb(sd, sp, data, len) != nullptr)
        return sp;
    }
    return nullptr;
  }
  while (_servent_getline(sd) != -1)
    if (_servent_parseline(sd, sp) != nullptr) return sp;
  return nullptr;
}

extern "C" void _endservent_r(struct servent_data *sd) {
  _servent_close(sd);
  if (servent_private *pv = priv(sd)) free(pv->path);
  free(sd->dummy);
  free(sd->line);
  free(sd->aliases);
  free(sd->cdb_buf);
  memset(sd, 0, sizeof *sd);
}

#define SERVDB_WEAK(name) __attribute__((weak, alias(#name)))
extern "C" {
int setservent_r(int, struct servent_data *) SERVDB_WEAK(_setservent_r);
int servent_open(struct servent_data *, const char *) SERVDB_WEAK(_servent_open);
struct servent *getservent_r(struct servent *, struct servent_data *)
    SERVDB_WEAK(_getservent_r);
void endservent_r(struct servent_data *) SERVDB_WEAK(_endservent_r);
}
