// servdb: what the primitives keep of a state beyond the public fields of
// servent_data, behind sd->dummy, and the storage every form fills an entry
// into (C++, internal to the library).
//
// This is the room below the forms: the state calls, the openers, the three
// forms (servent_form.h), the text parser and the record decoder take from
// it, and it takes from none of them. A state's private record holds
//  - the form open in it (null when closed), whose operations read it;
//  - each form's own private state, apart, kept while the form is closed so
//    that its buffers serve the next open;
//  - the failure record of the scan (see _servent_error);
//  - the path the caller chose, if any;
//  - the first storage of the entry's buffers, so that a fresh state's open
//    and lookup make one allocation.
#ifndef SERVDB_SERVENT_STATE_H
#define SERVDB_SERVENT_STATE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "netdb.h"
#include "support/macros.h"

struct servent_image;
struct servent_form;

namespace servdb {

struct text_entry;

// The database cursor's state: the shared image behind sd->cdb, and the
// next record to enumerate in sd->cdb_index.
struct database_cursor {
  struct servent_image *image;
};

// The text-image cursor's state: the process's image of a services text,
// referenced while open; the scan walks its entries and copies each one it
// fills into the state.
struct text_cursor {
  struct servent_image *image;
  const text_entry *first, *next, *end, *cur;
  bool room;  // sd->cdb_buf and sd->aliases hold the widest entry
};

// The text stream's state: a services file read in large blocks into
// sd->line with pread at the reader's own offset, each line parsed where it
// lies.
struct text_stream {
  size_t line_cap;  // capacity of sd->line
  size_t line_at;   // offset in sd->line of the line last read
  size_t line_len;  // bytes of the line last read, its newline included
  size_t data_end;  // bytes of the file held in sd->line
  off_t file_pos;   // offset in the file of the next block to read
  off_t file_size;  // size of a regular file at its open, else -1
  bool at_eof;      // the file has no bytes past those held
  bool read_once;   // a block of this open file was read (kept on rewind)
  bool too_long;    // the line last read was longer than kMaxLine: dropped
  bool skipping;    // ...and the rest of it is still to be passed over
  // A pipe cannot be read again: all that was read of it is kept in
  // `kept` unchanged, and read from there as from a file.
  bool pipe;
  bool pipe_end;  // the pipe has no bytes past those kept
  char *kept;
  size_t kept_len, kept_cap;
};

// Behind sd->dummy.
struct servent_private {
  const struct servent_form *form;  // the open form; null when closed
  bool failed;       // a read error or memory ran out: the scan is over
  int error;         // the errno value of that failure (_servent_error)
  bool enumerating;  // the open form's position is getservent_r's
  char *path;        // the caller's chosen file; null for the defaults
  database_cursor db;
  text_cursor text;
  text_stream stream;
  // Where sd->aliases, sd->cdb_buf and `path` start out; heap blocks take
  // over when these are outgrown. Not zeroed, and last.
  char *first_aliases[16];
  uint8_t first_record[256];
  char first_path[128];
};

inline servent_private *priv(struct servent_data *sd) {
  return static_cast<servent_private *>(sd->dummy);
}

}  // namespace servdb

extern "C" {

// Makes the private part of `sd`, which has none (_servent_priv_get).
SERVDB_HIDDEN servdb::servent_private *_servent_priv_make(
    struct servent_data *sd);

// Frees the private part of `sd` and every buffer it holds; the public
// fields are left for the caller to clear.
SERVDB_HIDDEN void _servent_priv_free(struct servent_data *sd);

// Grows sd->cdb_buf to hold at least `n` bytes; its bytes are not kept.
// False (errno ENOMEM) when memory is out.
SERVDB_HIDDEN bool _servent_reserve_record(struct servent_data *sd, size_t n);

// `len` bytes from `data` copied into sd->cdb_buf, grown as needed: the
// state's own copy of a record or of a text entry. Null, with the scan
// failed, when memory is out.
SERVDB_HIDDEN uint8_t *_servent_copy_record(struct servent_data *sd,
                                            const void *data, size_t len);

// Grows sd->aliases to hold at least `n` pointers; false (errno ENOMEM)
// when memory is out.
SERVDB_HIDDEN bool _servent_reserve_aliases(struct servent_data *sd, size_t n);

// Ends the scan of `sd` as a failure with `err` (an errno value).
SERVDB_HIDDEN void _servent_fail(struct servent_data *sd, int err);

}  // extern "C"

namespace servdb {}  // namespace servdb

// The private part of `sd`, made on first use; null (errno ENOMEM) when
// memory is out.
inline servdb::servent_private *_servent_priv_get(struct servent_data *sd) {
  SERVDB_ASSERT(sd != nullptr);
  return sd->dummy != nullptr ? servdb::priv(sd) : _servent_priv_make(sd);
}

namespace servdb {

// Clears the failure record of `pv`: a new scan starts.
inline void clear_failure(servent_private *pv) {
  pv->failed = false;
  pv->error = 0;
}

}  // namespace servdb

#endif  // SERVDB_SERVENT_STATE_H
