// The openers of a closed state, which choose its form: at the default
// locations (the compiled database when the freshness rule picks it, else
// the services text) and at a path the caller chose, told apart by its
// first bytes; a services text is taken as the process's image of it when
// it is small enough and regular, else as a text stream. Also the command's
// openers of a text by path and by descriptor, which always stream it.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cdb/cdb_format.h"
#include "net/servdb_alias.h"
#include "net/servent_form.h"
#include "net/servent_image.h"
#include "net/servent_line.h"
#include "net/servent_state.h"
#include "net/servent_text.h"
#include "support/io.h"

using servdb::priv;
using servdb::servent_private;
using servdb::support::close_keep_errno;

namespace {

// Takes an image cached for `path`: true when there was one, of a database
// or (`text`) of a services text.
bool use_cached(struct servent_data *sd, struct servent_image *image,
                bool text) {
  if (image == nullptr) return false;
  if (_servent_image_text(image) != nullptr) {
    _servent_textimage_open(sd, image);
  } else if (text) {
    _servent_image_release(image);
    return false;
  } else {
    _servent_database_open(sd, image);
  }
  return true;
}

// Whether the file `st` describes may be held as a text image: a regular
// file of at most kMaxTextImage bytes, and not of none (the files of /proc
// say so, and have bytes all the same).
bool holdable(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_size > 0 &&
         uint64_t(st.st_size) <= servdb::kMaxTextImage;
}

// Takes `fd`, open on the services text `path` whose fstat is `*st`: as the
// process's text image when it is holdable, else as a text stream. So too
// a file that cannot be read whole as its stat says: the stream then gives
// what it can, and fails the scan where a read fails.
bool take_text(struct servent_data *sd, const char *path, int fd,
               const struct stat *st, bool stale) {
  if (holdable(*st)) {
    if (struct servent_image *image = _servent_textimage_load(path, fd, st)) {
      close(fd);
      _servent_textimage_open(sd, image);
      return true;
    }
  }
  if (stale) _servent_image_forget(path);
  return _servent_stream_open(sd, fd, st);
}

// Whether the regular file open on `fd` starts as a compiled database does,
// in `*is`; false with errno set when it cannot be read.
bool database_head(int fd, bool *is) {
  unsigned char head[servdb::cdb::kHeaderSize];
  ssize_t n = pread(fd, head, sizeof head, 0);
  if (n < 0) return false;
  *is = servdb::cdb::is_database_head(head, size_t(n));
  return true;
}

// The default locations: the compiled database when it is valid and was
// built from the text file as it is now (or the text file is gone),
// otherwise the text file, whose image the process keeps as it keeps a
// chosen file's (under its path). A database at the text's place is read
// as text, as it always was, but never kept as an image.
bool open_default(struct servent_data *sd, const servent_defaults *d) {
  struct servent_image *image;
  if (_servent_image_default(d->services, d->database, &image, false)) {
    _servent_database_open(sd, image);
    return true;
  }
  const char *path = d->services;
  bool stale;
  if (use_cached(sd, _servent_image_path(path, &stale), true)) return true;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The services file gone since the database was last looked at: the
    // database alone answers, if there is one now.
    if (errno != ENOENT ||
        !_servent_image_default(d->services, d->database, &image, true))
      return false;
    _servent_database_open(sd, image);
    return true;
  }
  struct stat st;
  bool is_database;
  if (fstat(fd, &st) != 0) return _servent_stream_open(sd, fd, nullptr);
  if (!holdable(st) || !database_head(fd, &is_database) || is_database)
    return _servent_stream_open(sd, fd, &st);
  return take_text(sd, path, fd, &st, stale);
}

// A file of the caller's choosing, told apart by its first bytes, read
// from the one descriptor opened; or the image the process holds of it.
bool open_path(struct servent_data *sd, const char *path) {
  bool stale;
  if (use_cached(sd, _servent_image_path(path, &stale), false)) return true;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Only a regular file can be a database; anything else (a pipe, a
  // terminal) is read as text, from this very descriptor: a pipe opened
  // again might not give the same bytes.
  struct stat st;
  bool stated = fstat(fd, &st) == 0;
  if (!stated || S_ISDIR(st.st_mode)) {
    if (stated) errno = EISDIR;
    close_keep_errno(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) return take_text(sd, path, fd, &st, stale);
  bool is_database;
  if (!database_head(fd, &is_database)) {
    close_keep_errno(fd);
    return false;
  }
  if (!is_database) return take_text(sd, path, fd, &st, stale);
  // The reader's own descriptors bear O_NONBLOCK (_cdbr_open_fd), which
  // a regular file's reads ignore.
  struct servent_image *image = fcntl(fd, F_SETFL, O_NONBLOCK) == 0
                                    ? _servent_image_load(path, fd, &st)
                                    : nullptr;
  if (image == nullptr) {
    close_keep_errno(fd);
    return false;
  }
  _servent_database_open(sd, image);
  return true;
}

// Closes `sd` and makes sure its private part exists; false (errno ENOMEM)
// when it cannot be made.
bool closed_state(struct servent_data *sd) {
  if (_servent_priv_get(sd) == nullptr) return false;
  _servent_close(sd);
  return true;
}

}  // namespace

extern "C" bool _servent_open_files(struct servent_data *sd,
                                    const servent_defaults *d) {
  const char *path = priv(sd)->path;
  return path != nullptr ? open_path(sd, path) : open_default(sd, d);
}

SERVDB_ENTRY(servent_open)
int _servent_open(struct servent_data *sd, const char *path) {
  if (!closed_state(sd)) return -1;
  servent_private *pv = priv(sd);
  size_t n = strlen(path) + 1;
  char *copy = n <= sizeof pv->first_path ? pv->first_path
                                          : static_cast<char *>(malloc(n));
  if (copy == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  if (pv->path != pv->first_path) free(pv->path);
  memmove(copy, path, n);
  pv->path = copy;
  servdb::clear_failure(pv);
  pv->enumerating = false;
  sd->flags |= SERVENT_STAYOPEN;
  if (open_path(sd, copy)) return 0;
  pv->error = errno != 0 ? errno : EIO;
  return -1;
}

bool servdb::open_text_file(struct servent_data *sd, const char *path) {
  if (!closed_state(sd)) return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  return fd >= 0 && _servent_stream_open(sd, fd, nullptr);
}

bool servdb::open_text_descriptor(struct servent_data *sd, int fd) {
  if (!closed_state(sd)) {
    close(fd);
    errno = ENOMEM;
    return false;
  }
  return _servent_stream_open(sd, fd, nullptr);
}
