// The openers of a closed state: at the default locations (the compiled
// database when the freshness rule picks it, else the services text) and at
// a path the caller chose, told apart by its first bytes; and the text form's
// stream. The name-service module, which opens the compiled database alone
// (_servent_open_database), links stand-ins of these and of the text reader
// instead (lib/nss/compiled_only.cc), so that it binds none of their calls
// into the C library when it is loaded.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../support/io.h"
#include "cdb_format.h"
#include "netdb.h"
#include "servent.h"
#include "servent_image.h"
#include "servent_line.h"
#include "servent_paths.h"
#include "servent_private.h"

using servdb::priv;
using servdb::servent_private;
using servdb::support::close_keep_errno;

namespace {

// Takes `fd`, open on a services text, as the state's text form; `known`,
// when given, is its fstat.
bool open_text_fd(struct servent_data *sd, int fd,
                  const struct stat *known = nullptr) {
  // The stream only holds the descriptor, which the reader reads with
  // pread (servent_text.cc): no stdio call reads the file.
  FILE *f = fdopen(fd, "re");
  if (f == nullptr) {
    close_keep_errno(fd);
    return false;
  }
  _servent_reset_reader(sd);
  if (servent_private *pv = priv(sd)) {
    struct stat st;
    if (known != nullptr) st = *known;
    pv->file_size = (known != nullptr || fstat(fd, &st) == 0) &&
                            S_ISREG(st.st_mode)
                        ? st.st_size
                        : -1;
    // A pipe or a socket is read as a stream, once. (A regular file, which
    // most are, is never one: no lseek to ask.)
    pv->stream = pv->file_size < 0 && lseek(fd, 0, SEEK_CUR) == -1 &&
                 errno == ESPIPE;
    pv->stream_end = false;
    pv->stream_len = 0;
    pv->read_once = false;
  }
  sd->plainfile = f;
  sd->flags |= SERVENT_PLAINFILE;
  return true;
}

bool open_text(struct servent_data *sd, const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  return fd >= 0 && open_text_fd(sd, fd);
}

// What sd->plainfile holds while a text image is open: a stream of its
// own, made once per process, that nothing reads or closes, so that the
// field says the text form is open as it does for a file. Null when it
// could not be made: the text is then read from the file.
FILE *image_stream() {
  static pthread_once_t made = PTHREAD_ONCE_INIT;
  static FILE *stream;
  pthread_once(&made, [] {
    static char none[1];
    stream = fmemopen(none, sizeof none, "r");
  });
  return stream;
}

// The text form, from a shared text image whose reference the state takes.
void use_text(struct servent_data *sd, struct servent_image *image) {
  servent_private *pv = priv(sd);
  const servdb::servent_text *t = _servent_image_text(image);
  _servent_reset_reader(sd);
  pv->text = image;
  pv->text_first = pv->text_next = t->entries;
  pv->text_end = t->entries + t->count;
  pv->text_open = true;
  // Room for the widest entry now, so that a scan grows nothing (the entry
  // is copied 16 bytes at a time); should memory be out, an entry that
  // needs more fails the scan.
  pv->text_room = _servent_reserve_record(sd, t->max_span + 16) &&
                  _servent_reserve_aliases(sd, t->max_aliases + 1);
  sd->plainfile = image_stream();
  sd->flags |= SERVENT_PLAINFILE;
}

// Takes an image cached for `path`: true when there was one, of a database
// or (`text`) of a services text.
bool use_cached(struct servent_data *sd, struct servent_image *image,
                bool text) {
  if (image == nullptr) return false;
  if (_servent_image_text(image) == nullptr) {
    if (text) {
      _servent_image_release(image);
      return false;
    }
    _servent_use_image(sd, image);
  } else if (image_stream() != nullptr) {
    use_text(sd, image);
  } else {
    _servent_image_release(image);
    return false;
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
// process's text image when it is holdable, else with the streaming reader.
// So too a file that cannot be read whole as its stat says: the reader then
// gives what it can, and fails the scan where a read fails.
bool take_text(struct servent_data *sd, const char *path, int fd,
               const struct stat *st, bool stale) {
  if (holdable(*st) && image_stream() != nullptr) {
    if (struct servent_image *image = _servent_image_load_text(path, fd, st)) {
      close(fd);
      use_text(sd, image);
      return true;
    }
  }
  if (stale) _servent_image_forget(path);
  return open_text_fd(sd, fd, st);
}

// Whether the regular file open on `fd` starts as a compiled database
// does: 1, 0, or -1 with errno set when it cannot be read.
int database_head(int fd) {
  unsigned char head[servdb::cdb::kHeaderSize];
  ssize_t n = pread(fd, head, sizeof head, 0);
  if (n < 0) return -1;
  return servdb::cdb::is_database_head(head, size_t(n)) ? 1 : 0;
}

// The default locations: the compiled database when it is valid and was
// built from the text file as it is now (or the text file is gone),
// otherwise the text file, whose image the process keeps as it keeps a
// chosen file's (under its path). A database at the text's place is read
// as text, as it always was, but never kept as an image.
bool open_default(struct servent_data *sd) {
  struct servent_image *image;
  if (_servent_image_default(_servent_services_path, _servent_database_path,
                             &image, false)) {
    _servent_use_image(sd, image);
    return true;
  }
  const char *path = _servent_services_path;
  bool stale;
  if (use_cached(sd, _servent_image_path(path, &stale), true)) return true;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The services file gone since the database was last looked at: the
    // database alone answers, if there is one now.
    if (errno != ENOENT || !_servent_image_default(_servent_services_path,
                                                   _servent_database_path,
                                                   &image, true))
      return false;
    _servent_use_image(sd, image);
    return true;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return open_text_fd(sd, fd);
  if (!holdable(st) || database_head(fd) != 0)
    return open_text_fd(sd, fd, &st);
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
  int head = database_head(fd);
  if (head < 0) {
    close_keep_errno(fd);
    return false;
  }
  if (head == 0) return take_text(sd, path, fd, &st, stale);
  struct servent_image *image = _servent_image_load(path, fd, &st);
  close_keep_errno(fd);
  if (image == nullptr) return false;
  _servent_use_image(sd, image);
  return true;
}

}  // namespace

extern "C" bool _servent_open_files(struct servent_data *sd) {
  servent_private *pv = priv(sd);
  return pv->path ? open_path(sd, pv->path) : open_default(sd);
}

extern "C" void _servent_close_stream(struct servent_data *sd) {
  // A text image's stream is the process's. The entry filled last is the
  // state's own copy: the image can go.
  servent_private *pv = priv(sd);
  if (pv == nullptr || !pv->text_open) fclose(sd->plainfile);
}

bool servdb::open_text_file(struct servent_data *sd, const char *path) {
  if (_servent_priv_get(sd) == nullptr) {
    errno = ENOMEM;
    return false;
  }
  _servent_close(sd);
  return open_text(sd, path);
}

bool servdb::open_text_descriptor(struct servent_data *sd, int fd) {
  if (_servent_priv_get(sd) == nullptr) {
    close(fd);
    errno = ENOMEM;
    return false;
  }
  _servent_close(sd);
  return open_text_fd(sd, fd);
}

