// servdb: the text reader, which finds and splits services lines, and the
// entries of a services text split once (C++, internal to the library).
// Below the forms: the text stream parses each line it reads with it, and
// the text-image cursor walks the entries split from a whole file.
#ifndef SERVDB_SERVENT_TEXT_H
#define SERVDB_SERVENT_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "netdb.h"
#include "support/macros.h"

namespace servdb {

// Bytes that follow a text the reader splits (sd->line past its capacity,
// a text image's bytes), the first 16 of them zero: loads of 16 bytes that
// start inside a line never leave the buffer, nor read bytes never written.
constexpr size_t kLinePad = 16;

// The longest line the text form reads, its newline included. A longer one
// (real files have lines of a few hundred bytes; /dev/zero has one without
// end) is passed over as malformed, without holding it.
constexpr size_t kMaxLine = size_t{16} << 20;

// The largest regular file held as a text image; larger ones are read by
// the text stream. /etc/services is some 12 to 20 KiB; an image takes 2 to
// 2.5 times its file, once per process, and above a few MiB a scan costs
// far more than the open it saves.
constexpr size_t kMaxTextImage = size_t{4} << 20;

// One entry of a text image: the fields of the servent it fills.
struct text_entry {
  char *name;
  char *proto;
  char **aliases;  // null-terminated; in the image
  int port;        // network byte order
  // Bytes from `name` to the end of the entry's last string, its 0 byte
  // included: the strings, all within the entry's line, copied at once.
  uint32_t span;
};

// The entries of a services text, in file order, with their strings and
// alias arrays in storage of their own. Lines that hold no entry are not
// kept.
struct servent_text {
  char *bytes;  // the file's bytes, split in place
  text_entry *entries;
  size_t count;
  char **aliases;                // every entry's alias array, in entry order
  size_t max_span, max_aliases;  // of the widest entries
};

// Frees what _servent_split_text made; null is accepted.
inline void free_text(servent_text *t) {
  if (t == nullptr) return;
  free(t->bytes);
  free(t->entries);
  free(t->aliases);
  *t = servent_text{};
}

}  // namespace servdb

extern "C" {

// Length of the line at `start`, its newline included, or 0 when the
// `avail` bytes there hold no newline. kLinePad bytes past them are
// readable.
SERVDB_HIDDEN size_t _servent_line_length(const char *start, size_t avail);

// Parses the services line of `len` bytes at `line` (its newline, if any,
// included; kLinePad bytes past it readable and line[len] writable),
// splitting it in place into `*sp` with the alias storage of `sd`. True,
// with `*entry` set to `sp`, or to null and `*error` null for a line that
// holds no entry (blank, comment only) or saying why the line is
// malformed. False (errno ENOMEM) when memory ran out.
SERVDB_HIDDEN bool _servent_parse_line(struct servent_data *sd,
                                       struct servent *sp, char *line,
                                       size_t len, struct servent **entry,
                                       const char **error);

// Splits the `size` bytes at `bytes` (followed by kLinePad zero bytes) in
// place into `*t`, which takes them over, line by line as the reader reads
// them. False (errno ENOMEM) with `bytes` freed when memory is out.
SERVDB_HIDDEN bool _servent_split_text(char *bytes, size_t size,
                                       servdb::servent_text *t);

}  // extern "C"

#endif  // SERVDB_SERVENT_TEXT_H
