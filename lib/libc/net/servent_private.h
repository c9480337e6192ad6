// servdb: what the primitives keep beyond the public fields of servent_data,
// behind sd->dummy, and the calls the primitives' files make of each other
// (C++, internal to the library). The state calls (servent.cc), the text
// reader (servent_text.cc), the record decoder (servent_db.cc) and the
// shared images (servent_image.cc) use it.
#ifndef SERVDB_SERVENT_PRIVATE_H
#define SERVDB_SERVENT_PRIVATE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "netdb.h"
#include "servent.h"

struct servent_image;

// Internal functions are hidden: a program that links the archive does not
// export them, and the shared library does not either.
#define SERVDB_HIDDEN __attribute__((visibility("hidden")))

namespace servdb {

// sd->line holds this many bytes past its capacity, and the first 16 bytes
// after the data read are zero: loads of 16 bytes that start inside a line
// never leave the buffer, nor read bytes never written.
constexpr size_t kLinePad = 16;

// The longest line the text form reads, its newline included. A longer one
// (real files have lines of a few hundred bytes; /dev/zero has one without
// end) is passed over as malformed, without holding it.
constexpr size_t kMaxLine = size_t{16} << 20;

// The largest regular file held as a text image; larger ones are read by
// the streaming reader. /etc/services is some 12 to 20 KiB; an image takes
// 2 to 2.5 times its file, once per process, and above a few MiB a scan
// costs far more than the open it saves.
constexpr size_t kMaxTextImage = size_t{4} << 20;

// One entry of a text image, split once when the file was read: the fields
// of the servent that _servent_parseline fills from it.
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
  char **aliases;  // every entry's alias array, one after another
  size_t max_span, max_aliases;  // of the widest entries
};

// Behind sd->dummy: the primitives' private state.
struct servent_private {
  // The text form is read in large blocks into sd->line, and each line is
  // parsed where it lies: no copy and no stdio call per line.
  size_t line_cap;   // capacity of sd->line
  size_t line_at;    // offset in sd->line of the line last read
  size_t line_len;   // bytes of the line last read, its newline included
  size_t data_end;   // bytes of the file held in sd->line
  off_t file_pos;    // offset in the file of the next block to read
  off_t file_size;   // size of a regular file at its open, else -1
  bool at_eof;       // the file has no bytes past those held
  bool read_once;    // a block of this open file was read (kept on rewind)
  char *path;        // the caller's chosen database; null for the defaults
  bool failed;       // a read error or memory ran out: end the scan
  int error;         // the errno value of that failure, see _servent_error
  bool enumerating;  // the reader's position is getservent_r's
  // A pipe cannot be read again: all that was read of it is kept in
  // `stream_buf` unchanged, and read from there as from a file.
  bool stream;
  bool stream_end;  // the pipe has no bytes past those kept
  char *stream_buf;
  size_t stream_len, stream_cap;
  bool too_long;  // the line last read was longer than kMaxLine: dropped
  bool skipping;  // ...and the rest of it is still to be passed over
  struct servent_image *image;  // the shared image behind sd->cdb, if open
  // A text image, referenced while it is open (`text_open` set): the
  // reader walks its entries, and copies each one it fills into the state.
  struct servent_image *text;
  const text_entry *text_first, *text_next, *text_end, *text_cur;
  bool text_open;
  bool text_room;  // sd->cdb_buf and sd->aliases hold the widest entry
  // Where sd->aliases, sd->cdb_buf and `path` start out, so that a fresh
  // state's open and lookup make one allocation; heap blocks take over when
  // these are outgrown. Not zeroed, and last.
  char *first_aliases[16];
  uint8_t first_record[256];
  char first_path[128];
};

inline servent_private *priv(struct servent_data *sd) {
  return static_cast<servent_private *>(sd->dummy);
}

}  // namespace servdb

extern "C" {

// The private part of `sd`, made on first use; null when memory is out.
SERVDB_HIDDEN servdb::servent_private *_servent_priv_get(
    struct servent_data *sd);

// Splits the `size` bytes at `bytes` (followed by kLinePad zero bytes) in
// place into `*t`, which takes them over, line by line as the reader reads
// them. False with `bytes` freed when memory is out.
SERVDB_HIDDEN bool _servent_split_text(char *bytes, size_t size,
                                       servdb::servent_text *t);

// Frees what _servent_split_text made; null is accepted.
SERVDB_HIDDEN void _servent_free_text(servdb::servent_text *t);

// Grows sd->cdb_buf to hold at least `n` bytes; its bytes are not kept.
SERVDB_HIDDEN bool _servent_reserve_record(struct servent_data *sd, size_t n);

// `len` bytes from `data` copied into sd->cdb_buf, grown as needed: the
// state's own copy of a record or of a text entry. Null, with the scan
// failed, when memory is out.
SERVDB_HIDDEN uint8_t *_servent_copy_record(struct servent_data *sd,
                                            const void *data, size_t len);

// Grows sd->aliases to hold at least `n` pointers.
SERVDB_HIDDEN bool _servent_reserve_aliases(struct servent_data *sd, size_t n);

// Forgets the text read so far: the next line read is the file's first.
SERVDB_HIDDEN void _servent_reset_reader(struct servent_data *sd);

// Ends the scan of `sd` as a failure with `err` (an errno value).
SERVDB_HIDDEN void _servent_fail(struct servent_data *sd, int err);

// Takes `image`, of a compiled database, as the state's open form; the
// state holds the caller's reference.
SERVDB_HIDDEN void _servent_use_image(struct servent_data *sd,
                                      struct servent_image *image);

// Opens the closed state `sd` at its chosen path, else at the default
// locations (servent_open.cc): false with errno set when nothing opened.
SERVDB_HIDDEN bool _servent_open_files(struct servent_data *sd);

// Closes the stream in sd->plainfile, unless it is the one a held text's
// states share (servent_open.cc).
SERVDB_HIDDEN void _servent_close_stream(struct servent_data *sd);

}  // extern "C"

#endif  // SERVDB_SERVENT_PRIVATE_H
