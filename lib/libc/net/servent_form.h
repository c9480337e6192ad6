// servdb: the forms a state reads, each an object with its own operations
// and its own private state (servent_state.h), and the defaults a closed
// state is opened with (C++, internal to the library).
//
// Three forms:
//   database cursor   a compiled database, from the process's shared image
//                     (servent_database.cc); SERVENT_CDB
//   text-image cursor a services text the process holds split into its
//                     entries (servent_textimage.cc); SERVENT_PLAINFILE
//   text stream       a services text read line by line from its file, a
//                     pipe or a terminal (servent_stream.cc);
//                     SERVENT_PLAINFILE, with the stream in sd->plainfile
//
// A form's open sets its flag bit and pv->form; the state calls rewind,
// step and close whatever form is open through pv->form alone, and the
// primitives _servent_getline and _servent_parseline are the open form's
// (servent_form.cc). Which form a closed state opens is the openers'
// choice (servent_open.cc), made once, below the public calls.
#ifndef SERVDB_SERVENT_FORM_H
#define SERVDB_SERVENT_FORM_H

#include <stddef.h>
#include <sys/stat.h>

#include "netdb.h"
#include "support/macros.h"

struct servent_image;

struct servent_form {
  // Which form this is. The dispatch of _servent_getline and
  // _servent_parseline takes the text-image cursor's steps inline.
  enum Kind { kDatabase, kTextImage, kTextStream } kind;
  // Makes the first entry the next one, beyond sd->cdb_index = 0, which the
  // state calls set; null when that is all.
  void (*rewind)(struct servent_data *sd);
  // The next entry in file order, filled into `*sp`: `sp`, or null at the
  // end or when the scan failed.
  struct servent *(*next)(struct servent_data *sd, struct servent *sp);
  // _servent_getline and _servent_parseline of this form.
  int (*getline)(struct servent_data *sd);
  struct servent *(*parseline)(struct servent_data *sd, struct servent *sp);
  // Lets go of what the open form holds. The entry filled last stays
  // valid: it is the state's own copy.
  void (*close)(struct servent_data *sd);
};

// Where a build looks for the service database when a state names no path,
// and how it opens a closed state: a program or module links exactly one
// (servent_defaults.cc, compiled once per choice).
struct servent_defaults {
  const char *services;  // the services text file
  const char *database;  // the compiled database built from it
  // Opens the closed state `sd` (its private part made) at its chosen path,
  // else at these locations: false with errno set when nothing opened.
  bool (*open)(struct servent_data *sd, const struct servent_defaults *d);
};

extern "C" {

SERVDB_HIDDEN extern const struct servent_defaults _servent_defaults;

// The openers of each form. Each takes the closed state `sd`, whose private
// part is made.

// The database cursor over `image`, a compiled database's, whose
// reference the state takes over.
SERVDB_HIDDEN void _servent_database_open(struct servent_data *sd,
                                          struct servent_image *image);

// What the reader of the compiled database `cdb` has found since its open,
// as the errno value _servent_error gives for it: 0 while nothing, ESTALE
// when its file was replaced, EIO when a block failed its check, and for a
// block it could not read or hold, why (ENOMEM, a read's errno).
SERVDB_HIDDEN int _servent_database_error(const struct cdbr *cdb);

// The text-image cursor over `image`, a services text's, whose reference
// the state takes over.
SERVDB_HIDDEN void _servent_textimage_open(struct servent_data *sd,
                                           struct servent_image *image);

// Reads the services text open on `fd` (opened from `path`; `st` is its
// fstat, a regular file of at most kMaxTextImage bytes), splits it into its
// entries and makes it an image (_servent_image_add_text). Null with errno
// set when it cannot be read whole as stat describes it, or memory is out.
SERVDB_HIDDEN struct servent_image *_servent_textimage_load(
    const char *path, int fd, const struct stat *st);

// The text stream over `fd`, which the state then owns (and closes, even
// when this fails); `st`, when not null, is its fstat. False with errno set.
SERVDB_HIDDEN bool _servent_stream_open(struct servent_data *sd, int fd,
                                        const struct stat *st);

// The text-image and text-stream forms' `next`: the next line that holds
// an entry, from getline and parseline.
SERVDB_HIDDEN struct servent *_servent_scan_next(struct servent_data *sd,
                                                 struct servent *sp);

// The defaults' `open` of a build whose states read the compiled database
// alone (the name-service module): the database at the default locations
// when _servent_image_database picks it; otherwise false with its errno
// (ENOENT, or what failed for the moment).
SERVDB_HIDDEN bool _servent_open_compiled(struct servent_data *sd,
                                          const struct servent_defaults *d);

// Opens the zero-filled `sd`, kept open, on the compiled database at the
// default locations when _servent_image_database picks it; false (errno
// ENOENT, or what failed for the moment: ENOMEM, EMFILE, a read's) having
// opened and allocated nothing, not even the text form, when the text would
// be read instead. For the name-service module, which answers from the
// database alone: a database found not current costs one stat of it while
// it is unchanged.
SERVDB_HIDDEN bool _servent_open_database(struct servent_data *sd);

// The defaults' `open` of the library: a chosen path told apart by its
// content, else the compiled database when the freshness rule picks it,
// else the services text (servent_open.cc).
SERVDB_HIDDEN bool _servent_open_files(struct servent_data *sd,
                                       const struct servent_defaults *d);

}  // extern "C"

#endif  // SERVDB_SERVENT_FORM_H
