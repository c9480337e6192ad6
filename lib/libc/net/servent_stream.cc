// The text stream: a services file, a pipe or a terminal read in blocks
// with pread (a pipe with read, every byte kept), each line split in place
// by the text reader where it lies in sd->line.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/servent_form.h"
#include "net/servent_line.h"
#include "net/servent_state.h"
#include "net/servent_text.h"
#include "support/buffer.h"
#include "support/io.h"

using servdb::kLinePad;
using servdb::kMaxLine;
using servdb::priv;
using servdb::text_stream;
using servdb::support::grown_capacity;
using servdb::support::retry_eintr;

namespace {

// The first block read of a file just opened.
constexpr size_t kFirstBlock = 4096;

// Reads up to `room` bytes of the text form at `to`; ends the scan on an
// error. Returns the bytes read, or -1.
ssize_t read_block(struct servent_data *sd, text_stream *ts, char *to,
                   size_t room) {
  int fd = fileno(sd->plainfile);
  ssize_t n;
  if (ts->pipe) {
    // What is kept, after what the pipe gives when that is all read.
    size_t at = size_t(ts->file_pos);
    if (at == ts->kept_len && !ts->pipe_end) {
      size_t want = room < 65536 ? 65536 : room;
      if (ts->kept_cap - ts->kept_len < want) {
        size_t cap = ts->kept_len <= SIZE_MAX - want
                         ? grown_capacity(ts->kept_cap, ts->kept_len + want,
                                          65536, SIZE_MAX / 2)
                         : 0;
        void *p = cap != 0 ? realloc(ts->kept, cap) : nullptr;
        if (p == nullptr) {
          _servent_fail(sd, ENOMEM);
          return -1;
        }
        ts->kept = static_cast<char *>(p);
        ts->kept_cap = cap;
      }
      n = retry_eintr(
          [&] { return read(fd, ts->kept + at, ts->kept_cap - at); });
      if (n < 0) {
        _servent_fail(sd, errno);
        return -1;
      }
      if (n == 0) ts->pipe_end = true;
      ts->kept_len += size_t(n);
    }
    n = ssize_t(ts->kept_len - at < room ? ts->kept_len - at : room);
    memcpy(to, ts->kept + at, size_t(n));
  } else {
    n = retry_eintr([&] { return pread(fd, to, room, ts->file_pos); });
    if (n < 0) {
      _servent_fail(sd, errno);
      return -1;
    }
  }
  ts->file_pos += n;
  // A short read that ends at the regular file's size is its end: no
  // further read is needed to learn it.
  if (n == 0 || (size_t(n) < room && ts->file_pos == ts->file_size))
    ts->at_eof = true;
  return n;
}

// Passes over the rest of a line too long to hold, whose bytes up to `pos`
// were dropped: reads on to its newline and leaves what follows at `pos`.
// Returns -1 on a read error.
int skip_line_rest(struct servent_data *sd, text_stream *ts, size_t pos) {
  ts->skipping = false;
  ts->data_end = pos;
  while (!ts->at_eof) {
    char *to = sd->line + pos;
    ssize_t n = read_block(sd, ts, to, ts->line_cap - pos - 1);
    if (n < 0) return -1;
    if (const void *nl = memchr(to, '\n', size_t(n))) {
      const char *next = static_cast<const char *>(nl) + 1;
      size_t rest = size_t(to + n - next);
      memmove(to, next, rest);
      ts->data_end = pos + rest;
      break;
    }
  }
  memset(sd->line + ts->data_end, 0, kLinePad);
  return 0;
}

// Grows sd->line to hold `need` bytes (and the padding); false, the scan
// ended, when memory is out.
bool grow_line(struct servent_data *sd, text_stream *ts, size_t need) {
  size_t cap = grown_capacity(ts->line_cap, need, 16384, SIZE_MAX / 2);
  // The partial line is shorter than kMaxLine: room for one more byte of it
  // and the free byte suffices.
  if (cap > kMaxLine + 1) cap = kMaxLine + 1;
  void *p = cap != 0 ? realloc(sd->line, cap + kLinePad) : nullptr;
  if (p == nullptr) {
    _servent_fail(sd, ENOMEM);
    return false;
  }
  sd->line = static_cast<char *>(p);
  ts->line_cap = cap;
  return true;
}

// The stream's descriptor is read with pread at the reader's own offset, so
// a rewind is only a reset of that offset (a pipe's bytes are kept).
int read_line(struct servent_data *sd, text_stream *ts) {
  size_t pos = ts->line_at + ts->line_len;  // start of the next line
  ts->too_long = false;
  if (ts->skipping && skip_line_rest(sd, ts, pos) != 0) return -1;
  for (;;) {
    const char *start = sd->line + pos;
    size_t avail = ts->data_end - pos;
    if (size_t len = _servent_line_length(start, avail)) {
      ts->line_at = pos;
      ts->line_len = len;
      return 0;
    }
    if (ts->at_eof) {
      if (avail == 0) return -1;
      ts->line_at = pos;  // a last line without a newline
      ts->line_len = avail;
      if (avail > kMaxLine) {
        ts->line_len = 0;
        ts->too_long = true;
      }
      return 0;
    }
    // Keep the partial line, moved to the front, and read the next block
    // after it; grow when the line fills the buffer. One byte is kept free
    // past the data: the parser may write a NUL after a last line.
    if (pos != 0 && avail != 0) memmove(sd->line, start, avail);
    ts->data_end = avail;
    ts->line_at = ts->line_len = pos = 0;
    if (avail >= kMaxLine) {
      // As long as a line may be, with no newline: the last line if the
      // text ends here, which one more byte (read into the free one) tells.
      char *next = sd->line + avail;
      ssize_t n = read_block(sd, ts, next, 1);
      if (n < 0) return -1;
      if (n == 0) continue;  // at_eof: the last line
      // Too long: dropped at once (its end may be far or never come), and
      // passed over by the next call, unless that byte was its newline.
      ts->skipping = *next != '\n';
      ts->data_end = pos;
      memset(sd->line + pos, 0, kLinePad);
      ts->line_at = pos;
      ts->line_len = 0;
      ts->too_long = true;
      return 0;
    }
    size_t used = ts->data_end;
    if (ts->line_cap - used < 2 && !grow_line(sd, ts, used + 2)) return -1;
    size_t room = ts->line_cap - used - 1;
    // The first block of a file just opened is one page: what the first
    // entries (and many lookups of a fresh state) need is read and no more.
    // A state read again from its start reads whole blocks.
    if (!ts->read_once && room > kFirstBlock) room = kFirstBlock;
    ts->read_once = true;
    ssize_t n = read_block(sd, ts, sd->line + used, room);
    if (n < 0) return -1;
    ts->data_end = used + size_t(n);
    memset(sd->line + ts->data_end, 0, kLinePad);
  }
}

// Forgets the text read so far: the next line read is the file's first.
void rewind(struct servent_data *sd) {
  text_stream &ts = priv(sd)->stream;
  ts.line_at = ts.line_len = 0;
  ts.too_long = ts.skipping = false;
  ts.data_end = 0;
  ts.file_pos = 0;
  ts.at_eof = false;
}

int getline(struct servent_data *sd) {
  return read_line(sd, &priv(sd)->stream);
}

struct servent *parseline(struct servent_data *sd, struct servent *sp) {
  const text_stream &ts = priv(sd)->stream;
  if (sd->line == nullptr || ts.too_long) return nullptr;
  struct servent *entry;
  const char *error;
  // Out of memory must end the scan: skipping the entry could make a later
  // one the answer.
  if (!_servent_parse_line(sd, sp, sd->line + ts.line_at, ts.line_len, &entry,
                           &error))
    _servent_fail(sd, errno);
  return entry;
}

void close(struct servent_data *sd) {
  fclose(sd->plainfile);
  sd->plainfile = nullptr;
  text_stream &ts = priv(sd)->stream;
  ts.pipe = false;
  ts.kept_len = 0;
}

constexpr servent_form kStream = {servent_form::kTextStream,
                                  rewind,
                                  _servent_scan_next,
                                  getline,
                                  parseline,
                                  close};

}  // namespace

extern "C" bool _servent_stream_open(struct servent_data *sd, int fd,
                                     const struct stat *known) {
  servdb::servent_private *pv = priv(sd);
  SERVDB_ASSERT(pv != nullptr && pv->form == nullptr);
  // The stream only holds the descriptor, which the reader reads with
  // pread: no stdio call reads the file.
  FILE *f = fdopen(fd, "re");
  if (f == nullptr) {
    servdb::support::close_keep_errno(fd);
    return false;
  }
  text_stream &ts = pv->stream;
  struct stat st;
  if (known != nullptr) st = *known;
  ts.file_size =
      (known != nullptr || fstat(fd, &st) == 0) && S_ISREG(st.st_mode)
          ? st.st_size
          : -1;
  // A pipe or a socket is read as a stream, once. (A regular file, which
  // most are, is never one: no lseek to ask.)
  ts.pipe = ts.file_size < 0 && lseek(fd, 0, SEEK_CUR) == -1 && errno == ESPIPE;
  ts.pipe_end = false;
  ts.kept_len = 0;
  ts.read_once = false;
  sd->plainfile = f;
  pv->form = &kStream;
  rewind(sd);
  sd->flags |= SERVENT_PLAINFILE;
  return true;
}

char *servdb::current_line(struct servent_data *sd, size_t *len) {
  servent_private *pv = priv(sd);
  if (pv == nullptr || pv->form != &kStream || sd->line == nullptr ||
      pv->stream.too_long)
    return nullptr;
  *len = pv->stream.line_len;
  return sd->line + pv->stream.line_at;
}

bool servdb::stream_bytes(struct servent_data *sd, const char **bytes,
                          size_t *len) {
  servent_private *pv = priv(sd);
  if (pv == nullptr || pv->form != &kStream || !pv->stream.pipe) return false;
  *bytes = pv->stream.kept;
  *len = pv->stream.kept_len;
  return true;
}
